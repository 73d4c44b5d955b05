// Small function objects and iterators used by the object model: deleting
// and deep-copying owned pointer lists, comparing objects through a getter,
// and ordering names without regard to letter case.
#ifndef FW_FWHELPER_H
#define FW_FWHELPER_H

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

#include "FWStringUtils.h"

// Deletes the pointer it is given; applied to every element of an owned list.
struct Deleter {
  template <class T>
  void operator()(T* pointer) const {
    delete pointer;
  }
};

// Output iterator that inserts the Clone() of every element assigned to it
// into a container before a fixed position, keeping the order of assignment.
template <class Container>
class _CloneInserter {
 public:
  typedef std::output_iterator_tag iterator_category;
  typedef void value_type;
  typedef void difference_type;
  typedef void pointer;
  typedef void reference;

  _CloneInserter(Container& container, typename Container::iterator position)
      : container(&container), position(position) {}

  _CloneInserter& operator=(const typename Container::value_type& element) {
    typedef std::remove_pointer_t<typename Container::value_type> Element;
    std::unique_ptr<Element> clone(element->Clone());
    position = container->insert(position, clone.get());
    clone.release();
    ++position;
    return *this;
  }
  _CloneInserter& operator*() { return *this; }
  _CloneInserter& operator++() { return *this; }
  _CloneInserter& operator++(int) { return *this; }

 private:
  Container* container;
  typename Container::iterator position;
};

template <class Container>
_CloneInserter<Container> CloneInserter(Container& container,
                                        typename Container::iterator position) {
  return _CloneInserter<Container>(container, position);
}

// Two-argument predicate: calls the getter on both objects and compares the
// results with the comparator.
template <class C, class R, class Compare>
class _FWMemberCompare {
 public:
  typedef R (C::*Getter)() const;

  _FWMemberCompare(Getter getter, Compare compare) : getter(getter), compare(compare) {}

  bool operator()(const C* a, const C* b) const { return compare((a->*getter)(), (b->*getter)()); }

 private:
  Getter getter;
  Compare compare;
};

template <class C, class R, class Compare>
_FWMemberCompare<C, R, Compare> FWMemberCompare(R (C::*getter)() const, Compare compare) {
  return _FWMemberCompare<C, R, Compare>(getter, compare);
}

template <class C, class R>
_FWMemberCompare<C, R, std::equal_to<R>> FWMemberEqual(R (C::*getter)() const) {
  return _FWMemberCompare<C, R, std::equal_to<R>>(getter, std::equal_to<R>());
}

// Less-than on single characters after lower-casing through the shared case
// table; mapped bytes compare as signed values.
struct ltci {
  bool operator()(char a, char b) const {
    const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
    return static_cast<signed char>(utils.LowerChar(a)) <
           static_cast<signed char>(utils.LowerChar(b));
  }
};

// Less-than on texts ignoring case; a proper prefix sorts first.
struct lti {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), ltci());
  }
};

#endif  // FW_FWHELPER_H
