// Plays the "new" launcher of the self-update end-to-end test: the package
// published for the update holds this program as "client". When the old
// launcher restarts into it, it writes its arguments, one per line, to
// "restarted.txt" next to itself and ends.
#include <fstream>

#include "platform/os.h"

int main(int argc, char** argv) {
  auto dir = launcher::platform::executable_dir();
  if (!dir) return 1;
  std::ofstream out(*dir / "restarted.txt", std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  return out ? 0 : 1;
}
