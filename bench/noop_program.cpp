// The floor of a program's start on this machine: a C++ program that starts, touches the
// standard library and exits.

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return args.size() > 1000 ? 1 : 0;
}
