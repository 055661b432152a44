// Where a name from a list is taken under the root rules: a table of names
// against a working folder, each with its rest or its refusal.
#include <gtest/gtest.h>

#include <string>

#include "wavlen/root_rules.h"

namespace {

using wavlen::Refusal;

// An absolute name passes only when the working folder leads it component by component, and what
// remains is the rest: "/srv/archive/3/a.wav" in "/srv/archive" gives "3/a.wav", while
// "/srv/archivex/a.wav" is refused although its text begins the same.
TEST(RootRules, WhereANameFromAListIsTaken) {
  struct Row {
    const char* name;
    // Where this is empty, an absolute name is refused.
    const char* working;
    Refusal refusal;
    // Compared on a refusal too, so a refused name must come back with an empty rest.
    const char* rest;
  };
  // A ".." component is refused even where it would stay inside, as in "sub/../a.wav"; dots within
  // a name, as in "a..b.wav", are not.
  const Row rows[] = {
      {"a.wav", "/srv/archive", Refusal::None, "a.wav"},
      {"./3/a.wav", "/srv/archive", Refusal::None, "./3/a.wav"},
      {"/srv/archive/3/a.wav", "/srv/archive", Refusal::None, "3/a.wav"},
      {"//srv//archive/./3/a.wav", "/srv/archive", Refusal::None, "./3/a.wav"},
      {"/srv/archive", "/srv/archive", Refusal::None, "."},
      {"/srv/archive/", "/srv/archive", Refusal::None, "."},
      {"/etc/passwd", "/", Refusal::None, "etc/passwd"},
      {"/srv/archivex/a.wav", "/srv/archive", Refusal::RootAbsolute, ""},
      {"/srv/a.wav", "/srv/archive", Refusal::RootAbsolute, ""},
      {"/srv/archive/a.wav", "", Refusal::RootAbsolute, ""},
      {"/srv/archive/../etc/passwd", "/srv/archive", Refusal::RootDotDot, ""},
      {"../a.wav", "/srv/archive", Refusal::RootDotDot, ""},
      {"sub/../a.wav", "/srv/archive", Refusal::RootDotDot, ""},
      {"..", "/srv/archive", Refusal::RootDotDot, ""},
      {"a..b.wav", "/srv/archive", Refusal::None, "a..b.wav"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide those after it.
  for (const Row& row : rows) {
    const wavlen::Beneath b = wavlen::UnderRootRules(row.name, row.working);
    EXPECT_EQ(b.refusal, row.refusal) << row.name << " in " << row.working;
    EXPECT_EQ(b.rest, row.rest) << row.name << " in " << row.working;
  }
}

}  // namespace
