// The pass without a window: started at once, polled every 100 ms.
#pragma once

#include "updater_ui/window.h"

namespace launcher::ui {

// Runs the update pass with no window (repaint requests go nowhere) and
// settles the result; closes lock_fd unless it is returned in LaunchGame.
WindowResult run_without_window(WorkerArgs args, int lock_fd);

}  // namespace launcher::ui
