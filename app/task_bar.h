// Keeps a window out of the task bar while leaving its frame, caption and close box as they are.
#pragma once

class QWidget;

// Before the window is shown: each time it is shown from then on, the window manager (X11) or
// the system (Windows) is told before the window appears. Elsewhere it does nothing.
void keepOutOfTaskBar(QWidget& window);
