#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "guide/guide_channel.h"
#include "guide/guide_programme.h"
#include "guide/xmltv_reader.h"

namespace orvalis::test {

// What the reader made of one document.
struct ReadGuide {
    std::vector<GuideChannel> channels;
    std::vector<GuideProgramme> programmes;
    XmltvStats stats;
};

// Reads `bytes` in pieces of `piece` bytes (0: all at once).
ReadGuide read_xmltv(std::string_view bytes, size_t piece = 0, XmltvReaderOptions options = {});

// Whether two readings gave the same channels, programmes and counts, field
// by field; the first difference goes to the test's log.
::testing::AssertionResult same_reading(const ReadGuide &expected, const ReadGuide &actual);

// A fixture of the shared XMLTV folder, as bytes.
std::string xmltv_fixture(const std::string &name);

// A small guide document: `body` between the declaration and </tv>.
std::string xmltv_document(std::string_view body);

} // namespace orvalis::test

#include <filesystem>

#include "guide/guide_info.h"

namespace orvalis::test {

// Reads `documents` into a new guide at `path` and commits it.
GuideInfo store_xmltv(const std::filesystem::path &path, const std::vector<std::string> &documents,
                      int64_t now);

} // namespace orvalis::test

namespace orvalis::test {

// `bytes` compressed as gzip, or as raw deflate data without any header.
std::string gzip(std::string_view bytes, bool raw_deflate = false);

} // namespace orvalis::test
