/*
 * Each control creates its system window when it is built and destroys it when it is destroyed;
 * WndProc falls back to the system's default handling.
 */
#include "platform/Controls.h"

#include "platform/System.h"

TWinControl::TWinControl(TComponent* AOwner) : TComponent(AOwner), FHandle(sys::NewControlWindow(this)) {}

TWinControl::~TWinControl() { sys::DestroyControlWindow(FHandle); }

void TWinControl::WndProc(TMessage& Message) { Message.Result = sys::DefaultWindowProc(FHandle, Message); }
