// Root classes of the program's object model: TObject, TComponent and the
// plain notification event.
#pragma once

#include <functional>
#include <vector>

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// An event handler that receives the object that raised the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A component may have an owner. The owner destroys the components it owns
// when it is destroyed itself, the last created first. A component that is
// destroyed earlier leaves its owner's list by itself.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  // Kept for the shape of the component model; the program itself reads
  // neither.
  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }

  // True while the component is edited in a form designer. This program has
  // no designer, so it is only ever set by tests.
  bool Designing() const { return FDesigning; }
  void SetDesigning(bool Value) { FDesigning = Value; }

 protected:
  // Destroys every owned component, the last created first.
  void DestroyComponents();

 private:
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
  bool FDesigning = false;
};
