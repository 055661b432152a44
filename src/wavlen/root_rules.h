// The root rules for names from a list: a run that may write files it does not
// own takes each name beneath its working folder, through no link and never
// out of it, and refuses, naming the cause, a name that would leave it.
#pragma once

#include <string>
#include <string_view>

#include "wavlen/wavlen_text.h"

namespace wavlen {

// Where a name from a list is taken: `rest` beneath the working folder, or
// nowhere (`refusal`). A relative name is its own rest; an absolute name whose
// leading components are those of the working folder's path (`workingPath`, as
// the kernel gives it) is taken by the components after them ("." where there
// are none). Any other absolute name, and a rest with a `..` component, is refused.
struct Beneath {
  Refusal refusal = Refusal::None;
  std::string rest;
};
Beneath UnderRootRules(std::string_view name, std::string_view workingPath);

// Whether a look beneath `folder` at `rest` failed because the path passes
// through a link: openat2 says so (ELOOP, or EXDEV for a way out); where the path
// was walked instead, a link is no regular file (error 0) or no folder (ENOTDIR).
bool ThroughLink(int error, int folder, const std::string& rest);

// The working folder's path as the kernel gives it, or empty where it has none.
std::string WorkingPath();

}  // namespace wavlen
