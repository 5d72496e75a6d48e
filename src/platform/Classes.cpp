/*
 * An owner lists its components as they are built; DestroyComponents deletes the back element
 * again and again, relying on each destructor to erase itself from that list, so the loop ends
 * once the list is empty.
 */
#include "platform/Classes.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner != nullptr) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (FOwner != nullptr) {
    auto& List = FOwner->FComponents;
    List.erase(std::remove(List.begin(), List.end(), this), List.end());
  }
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* Last = FComponents.back();
    delete Last;  // leaves FComponents by itself
  }
}
