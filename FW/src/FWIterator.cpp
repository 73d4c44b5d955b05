/*
 * Gives the position operations bodies that throw instead of leaving them pure virtual, so an
 * accessor lacking an override fails when called, not when compiled.
 */
#include "FWIterator.h"

VirtualAccessor* VirtualAccessor::Clone() const {
  return new VirtualAccessor;
}

void VirtualAccessor::Decrement() {
  FW_THROW(Internal);
}

void VirtualAccessor::Delete() {
  FW_THROW(Internal);
}

FWObject* VirtualAccessor::Get() const {
  FW_THROW(Internal);
}

void VirtualAccessor::Increment() {
  FW_THROW(Internal);
}

void VirtualAccessor::Insert(FWObject*) {
  FW_THROW(Internal);
}

bool VirtualAccessor::IsEqual(VirtualAccessor*) const {
  FW_THROW(Internal);
}
