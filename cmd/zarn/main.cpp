#include <cstdio>

int main() {
  std::puts("zarn 1.1.0");
  return 0;
}
