// main.cc -- dezip's entry point.
#include "console/console.h"
#include "platform/platform.h"

int main() {
  PlatformStartup();
  return RunConsole();
}
