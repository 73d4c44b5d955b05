#include "FWPublishSubscribe.h"

#include <vector>

namespace {

// Both link operations check the same pair; the text names the subscriber
// and the publisher, whichever of the two is missing.
void CheckLink(const FWPublisher* Publisher, const FWSubscriber* Subscriber, unsigned line) {
  if (Subscriber == nullptr || Publisher == nullptr)
    throw FWEAssertionFailed(__FILE__, line, "Subscriber && this");
}

}  // namespace

FWPublisher::~FWPublisher() {
  DetachAll();
}

void FWPublisher::Attach(FWSubscriber* Subscriber) {
  CheckLink(this, Subscriber, __LINE__);
  subscribers.insert(Subscriber);
  Subscriber->publishers.insert(this);
}

void FWPublisher::Detach(FWSubscriber* Subscriber) {
  CheckLink(this, Subscriber, __LINE__);
  subscribers.erase(Subscriber);
  Subscriber->publishers.erase(this);
}

void FWPublisher::AttachAll(const FWPublisher& Other) {
  // Copy first: attaching to ourselves would otherwise grow the set we walk.
  const SubscriberSet others = Other.subscribers;
  for (FWSubscriber* subscriber : others) Attach(subscriber);
}

void FWPublisher::DetachAll() {
  while (!subscribers.empty()) Detach(*subscribers.begin());
}

void FWPublisher::NotificationSend(const FWNotification& Notification) {
  // Walk a snapshot so that a receiver that detaches (itself or another
  // subscriber) neither invalidates the walk nor is called after it left.
  const std::vector<FWSubscriber*> receivers(subscribers.begin(), subscribers.end());
  for (FWSubscriber* subscriber : receivers) {
    if (subscribers.count(subscriber) == 0) continue;
    subscriber->NotificationReceive(Notification, this);
  }
}

FWSubscriber::~FWSubscriber() {
  UnsubscribeAll();
}

void FWSubscriber::Subscribe(FWPublisher* Publisher) {
  CheckLink(Publisher, this, __LINE__);
  Publisher->Attach(this);
}

void FWSubscriber::SubscribeAll(const FWSubscriber& Other) {
  const PublisherSet others = Other.publishers;
  for (FWPublisher* publisher : others) Subscribe(publisher);
}

void FWSubscriber::UnsubscribeAll() {
  while (!publishers.empty()) (*publishers.begin())->Detach(this);
}
