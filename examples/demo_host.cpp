// The demo host: simulates devices over in-memory links.
#include <cstdio>

int main() {
  std::puts("kestrane demo host");
  return 0;
}
