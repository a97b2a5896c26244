/*
 * Lets test time limits grow with how crowded the machine is.
 */
#include "load_scale.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarsen::testing {

double LoadFactor() {
  double avg[1] = {0};
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Without a load reading or a core count, limits stay unscaled.
  if (::getloadavg(avg, 1) != 1 || cores <= 0) return 1.0;
  return std::max(1.0, avg[0] / static_cast<double>(cores));
}

std::chrono::milliseconds ScaledByLoad(std::chrono::milliseconds quiet) {
  // Rounded up: 100 ms at load 6 on 4 cores becomes 150 ms.
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil(static_cast<double>(quiet.count()) * LoadFactor())));
}

}  // namespace tarsen::testing
