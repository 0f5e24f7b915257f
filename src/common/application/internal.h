#pragma once
// What the application's files share besides the package's public header.
#include <string>

#include "common/application/application.h"

namespace application {

namespace detail {
// Writes the number of threads and the grouped stacks of all threads to fd.
void writeTaskDump(int fd);
// The printed name of SIGINT, SIGTERM or SIGUSR1.
std::string signalName(int signo);
}  // namespace detail

}  // namespace application
