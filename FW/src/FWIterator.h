// Positions in an object's list of child objects.
//
// VirtualAccessor is the abstract position that generic code (the
// configuration reader and writer) uses; _TypedAccessor<K> is the concrete
// one over a container K of object pointers; ObjectIterator owns an
// accessor and looks like an iterator.
#ifndef FW_FWITERATOR_H
#define FW_FWITERATOR_H

#include <type_traits>

#include "FWException.h"
#include "FWObject.h"

// The base holds no state: every position operation raises FWEInternal.
class VirtualAccessor {
 public:
  virtual ~VirtualAccessor() = default;
  // A new accessor at the same position; the caller deletes it.
  virtual VirtualAccessor* Clone() const;
  virtual void Decrement();
  // Removes the element at the position from the list without deleting it;
  // the caller takes it over. The position moves to the following element.
  virtual void Delete();
  virtual FWObject* Get() const;
  virtual void Increment();
  // Inserts before the position, which then designates the new element; the
  // list's owner owns the object from then on.
  virtual void Insert(FWObject* object);
  // Same list and same position.
  virtual bool IsEqual(VirtualAccessor* other) const;
  virtual bool IsTyped() const { return false; }
};

// Owns one accessor (deletes it when destroyed); ++ moves it on.
class ObjectIterator {
 public:
  explicit ObjectIterator(VirtualAccessor* accessor) : accessor(accessor) {}
  ObjectIterator(const ObjectIterator& o) : accessor(o.accessor->Clone()) {}
  ObjectIterator& operator=(const ObjectIterator& o) {
    if (this != &o) {
      VirtualAccessor* copy = o.accessor->Clone();
      delete accessor;
      accessor = copy;
    }
    return *this;
  }
  ~ObjectIterator() { delete accessor; }

  ObjectIterator& operator++() {
    accessor->Increment();
    return *this;
  }
  FWObject* operator*() const { return accessor->Get(); }
  bool operator==(const ObjectIterator& o) const { return accessor->IsEqual(o.accessor); }
  bool operator!=(const ObjectIterator& o) const { return !(*this == o); }

  VirtualAccessor* GetAccessor() const { return accessor; }

 private:
  VirtualAccessor* accessor;
};

// A position in a container K of pointers to objects of one class. Does not
// own the container or its elements.
template <class K>
class _TypedAccessor : public VirtualAccessor {
 public:
  typedef std::remove_pointer_t<typename K::value_type> Element;

  _TypedAccessor(K* container, typename K::iterator position)
      : container(container), position(position) {}

  _TypedAccessor* Clone() const override { return new _TypedAccessor(container, position); }
  void Decrement() override {
    if (position == container->begin()) FW_THROW(AccessAtEnd, "Decrement");
    --position;
  }
  void Delete() override {
    if (position == container->end()) FW_THROW(AccessAtEnd, "Delete");
    position = container->erase(position);
  }
  FWObject* Get() const override {
    if (position == container->end()) FW_THROW(AccessAtEnd, "Get");
    return *position;
  }
  void Increment() override {
    if (position == container->end()) FW_THROW(AccessAtEnd, "Increment");
    ++position;
  }
  void Insert(FWObject* object) override {
    Element* element = dynamic_cast<Element*>(object);
    if (element == nullptr) FW_THROW(BadCast, "container member class");
    position = container->insert(position, element);
  }
  bool IsEqual(VirtualAccessor* other) const override {
    const _TypedAccessor* typed = dynamic_cast<const _TypedAccessor*>(other);
    if (typed == nullptr) FW_THROW(BadCast, "accessor type");
    return container == typed->container && position == typed->position;
  }
  bool IsTyped() const override { return true; }

 private:
  K* container;
  typename K::iterator position;
};

#endif  // FW_FWITERATOR_H
