// Observer links kept on both sides.
//
// A publisher knows its subscribers and a subscriber knows its publishers;
// every operation keeps the two sets in step, and either side's destruction
// removes all of its links, so no dangling pointer survives. Neither side owns
// the other.
#ifndef FW_FWPUBLISHSUBSCRIBE_H
#define FW_FWPUBLISHSUBSCRIBE_H

#include <set>

#include "FWException.h"

class FWSubscriber;

class FWPublisher {
 public:
  typedef std::set<FWSubscriber*> SubscriberSet;

  FWPublisher() = default;
  // A copy starts without links; links are copied only by AttachAll.
  FWPublisher(const FWPublisher&) {}
  // Assignment leaves this publisher's own links as they are.
  FWPublisher& operator=(const FWPublisher&) { return *this; }
  virtual ~FWPublisher();

  // Links the subscriber on both sides; attaching twice changes nothing.
  void Attach(FWSubscriber* Subscriber);
  // Unlinks the subscriber on both sides; an unattached one changes nothing.
  void Detach(FWSubscriber* Subscriber);
  // Attaches every subscriber of the other publisher to this one as well.
  void AttachAll(const FWPublisher& Other);
  void DetachAll();
  // Calls every attached subscriber in ascending address order, on this thread.
  void NotificationSend(const FWNotification& Notification);

  const SubscriberSet& GetSubscribers() const { return subscribers; }

 private:
  friend class FWSubscriber;

  SubscriberSet subscribers;
};

class FWSubscriber {
 public:
  typedef std::set<FWPublisher*> PublisherSet;

  FWSubscriber() = default;
  // A copy starts without links; links are copied only by SubscribeAll.
  FWSubscriber(const FWSubscriber&) {}
  // Assignment leaves this subscriber's own links as they are.
  FWSubscriber& operator=(const FWSubscriber&) { return *this; }
  virtual ~FWSubscriber();

  // The same as Publisher->Attach(this).
  void Subscribe(FWPublisher* Publisher);
  // Subscribes this subscriber to every publisher of the other one.
  void SubscribeAll(const FWSubscriber& Other);
  void UnsubscribeAll();

  // Called by Sender's NotificationSend on the sending thread.
  virtual void NotificationReceive(const FWNotification& Notification, FWPublisher* Sender) = 0;

  const PublisherSet& GetPublishers() const { return publishers; }

 private:
  friend class FWPublisher;

  PublisherSet publishers;
};

#endif  // FW_FWPUBLISHSUBSCRIBE_H
