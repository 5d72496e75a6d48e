// A popup menu. This program assigns none; the notification-area component
// shows one on a right-button press when it has one.
#pragma once

#include "platform/Classes.h"

class TPopupMenu : public TComponent {
 public:
  explicit TPopupMenu(TComponent* AOwner) : TComponent(AOwner) {}
  // Shows the menu at a screen position.
  virtual void Popup(int X, int Y) {
    (void)X;
    (void)Y;
  }
};
