#pragma once

#include <string_view>

namespace orvalis {

inline constexpr std::string_view SELF_FRAMING_SUFFIXES[] = {".m4v", ".mkv", ".mov", ".mp4",
                                                             ".webm"};
inline constexpr std::string_view SELF_FRAMING_BYPASSED_PARSERS[] = {"ac3parse"};

// Whether an address names content that frames its own audio: only the
// suffix of its path is looked at, never anything else of it.
bool frames_own_audio(std::string_view address);

// Content that frames its own audio plays without the parsers in
// SELF_FRAMING_BYPASSED_PARSERS, whose rank is lowered in the registry for it.
// A rank is the registry's, shared by the whole process and by every engine
// in it: the originals are recorded once, before the first change, and every
// engine puts those back, so an engine made after another never takes a
// lowered rank for the original.  Main loop only.
class ParserBypass
{
  public:
    // Lowers the parsers (`bypass`) or puts their original ranks back.
    static void apply(bool bypass);
};

} // namespace orvalis
