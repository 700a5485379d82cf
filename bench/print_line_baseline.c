#include <stdio.h>

// The yardstick for start-up cost: the least a process can do to print a line.
int main(void) {
  puts("baseline-key");
  return 0;
}
