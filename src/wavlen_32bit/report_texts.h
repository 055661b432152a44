// The texts of wavlen_32bit's report lines, in one place: %s is the file's or
// the list's name as it came or was joined. Scripts match these lines byte for
// byte, so they never change.
#pragma once

namespace texts {

inline constexpr const char kNotFound[] = "File called %s cannot be found.\n";
inline constexpr const char kNoData[] = "Cannot find data block in wave file!\n";
inline constexpr const char kIncomplete[] = "The header in %s is incomplete and cannot be fixed.\n";
inline constexpr const char kTooLarge[] = "The data in %s is too large for a wavefile header.\n";
inline constexpr const char kCorrect[] = "The header in %s appears to be correct.\n";
inline constexpr const char kFixed[] = "Header was fixed successfully in %s.\n";
inline constexpr const char kUnwritten[] = "Unable to write data to header in %s.\n";
inline constexpr const char kListMissing[] = "List called %s does not exist\n";
inline constexpr const char kListCount[] = "Read a list containing %s files\n";

}  // namespace texts
