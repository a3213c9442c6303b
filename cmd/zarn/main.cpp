// zarn: bulk image resizing and compression. The first argument picks the
// subcommand; without arguments an interactive menu asks for one.
#include <string>
#include <vector>

#include "base/memory.h"
#include "dispatch.h"

int main(int argc, char** argv) {
  // Batches and the servers compress one large image after another on many
  // threads; shared heaps keep the memory budget meaningful.
  base::ShareHeaps();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return entry::Dispatch(args);
}
