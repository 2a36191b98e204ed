/*
 * Writes snapshot files and reads them back, to check that a reader accepts only an undamaged file
 * of the expected version and source. Most tests go through write_sample and reads_back, which
 * must name the same items in the same order because a snapshot is read strictly in sequence. They
 * share one path under the test root, so each write replaces the file before it. The remaining
 * tests cover the file identity and the checksum by themselves.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/snapshot_file.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::read_file;
using test::write_file;

namespace {

constexpr uint32_t VERSION = 3;
const FileIdentity SOURCE{1, 2, 3, 4, 5};

fs::path snapshot()
{
    return test::test_root() / "cache" / "test.snapshot";
}

const std::string RARELY_READ = "leído pocas veces, desde el archivo";

// Puts an empty text and an empty blob between filled ones, so that an empty item has to be told
// apart from the end of the file.
void write_sample(const std::string &blob)
{
    SnapshotWriter out;
    out.number(42);
    out.text("texto ñ");
    out.blob(blob);
    out.text("");
    out.blob({});
    out.blob(RARELY_READ);
    out.write(snapshot(), VERSION, SOURCE);
}

// Reads back what write_sample wrote; false at the first difference.
bool reads_back(const std::optional<FileIdentity> &source, const std::string &blob)
{
    std::optional<SnapshotReader> in = SnapshotReader::open(snapshot(), VERSION, source);
    if (!in)
        return false;
    PageBuffer bytes, none;
    SnapshotBytes rarely;
    // The order of the operands matters: each read moves the reader on, and && stops at the first
    // mismatch. The last three reads, past the end, must come back empty or false.
    return in->number() == 42u && in->text() == "texto ñ" && in->blob(bytes) &&
           bytes.view() == blob && !in->finished() && in->text() == "" && in->blob(none) &&
           none.empty() && in->blob(rarely) && rarely.view() == RARELY_READ && in->finished() &&
           !in->number() && !in->text() && !in->blob(bytes);
}

TEST(SnapshotFile, ReadsBackWhatWasWrittenFromTheSameSourceOnly)
{
    // Every seventh byte becomes the low byte of its index (252, then 259 as 3), so the blob holds
    // NUL and non-ASCII bytes too.
    std::string blob(100000, 'x');
    for (size_t i = 0; i < blob.size(); i += 7)
        blob[i] = static_cast<char>(i);
    write_sample(blob);
    EXPECT_TRUE(reads_back(SOURCE, blob));
    // With no source given, the identity is not compared.
    EXPECT_TRUE(reads_back(std::nullopt, blob));
    FileIdentity touched = SOURCE;
    touched.mtime_ns += 1;
    EXPECT_FALSE(SnapshotReader::open(snapshot(), VERSION, touched));
    EXPECT_FALSE(SnapshotReader::open(snapshot(), VERSION + 1, SOURCE));
    EXPECT_FALSE(SnapshotReader::open(snapshot(), VERSION - 1, SOURCE));
    EXPECT_FALSE(SnapshotReader::open(snapshot().parent_path() / "none", VERSION, SOURCE));
}

TEST(SnapshotFile, ACutOrChangedByteIsNoticed)
{
    // Kept short because the loops below rewrite and reread the file once for each of its bytes.
    const std::string blob = "cuerpo del archivo, de varios bytes";
    write_sample(blob);
    const std::string whole = read_file(snapshot());
    ASSERT_FALSE(whole.empty());
    // Starts at 0, an empty file, and stops one byte short of the whole.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        write_file(snapshot(), whole.substr(0, cut));
        EXPECT_FALSE(reads_back(SOURCE, blob)) << "cut at " << cut;
    }
    write_file(snapshot(), whole + "x");
    EXPECT_FALSE(reads_back(SOURCE, blob));
    for (size_t at = 0; at < whole.size(); ++at) {
        std::string changed = whole;
        // Flipping one bit makes the byte differ whatever its value was.
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        write_file(snapshot(), changed);
        EXPECT_FALSE(reads_back(SOURCE, blob)) << "byte " << at;
    }
}

TEST(SnapshotFile, IdentityTellsVersionsOfAFileApart)
{
    const fs::path file = test::test_root() / "data" / "a.json";
    write_file(file, "{\"a\":1}");
    std::optional<FileIdentity> first = file_identity(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 7u);
    EXPECT_EQ(file_identity(file), first);
    // Rewritten in place with the same size: the times change.
    write_file(file, "{\"a\":2}");
    EXPECT_NE(file_identity(file), first);
    // A directory has no identity, just like a missing path.
    EXPECT_FALSE(file_identity(file.parent_path()));
    EXPECT_FALSE(file_identity(file.parent_path() / "none"));
}

TEST(SnapshotFile, ChecksumDependsOnEveryByteAndTheSeed)
{
    std::string text(1000, 'a');
    uint64_t sum = checksum(text);
    EXPECT_EQ(checksum(text), sum);
    EXPECT_NE(checksum(text, 1), sum);
    EXPECT_NE(checksum(text.substr(1)), sum);
    // Covers the first and last byte and both sides of the edge at 32.
    for (size_t at : {0u, 7u, 31u, 32u, 500u, 999u}) {
        std::string changed = text;
        changed[at] = 'b';
        EXPECT_NE(checksum(changed), sum) << at;
    }
}

} // namespace

TEST(SnapshotFile, ChecksumTakenInPiecesIsTheWholeOnes)
{
    std::string text;
    for (size_t i = 0; i < 700; ++i)
        text.push_back(static_cast<char>(i * 131 + i / 7));
    // Sizes and pieces lie on and around multiples of 32: 33 bytes in pieces of 32 are added as 32
    // and then 1. Size 0 adds nothing at all.
    for (size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 700u})
        for (size_t piece : {1u, 5u, 31u, 32u, 33u, 100u}) {
            std::string_view whole = std::string_view(text).substr(0, size);
            Checksum sum(7);
            for (size_t at = 0; at < whole.size(); at += piece)
                sum.add(whole.substr(at, piece));
            EXPECT_EQ(sum.finish(), checksum(whole, 7)) << size << " in pieces of " << piece;
        }
}

TEST(SnapshotFile, RarelyReadBytesOutliveTheReaderAndTheFilesReplacement)
{
    // Larger than the buffer the checksum is taken through, and of a size
    // no page or checksum block divides.
    std::string large(size_t(700) << 10, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 2654435761u >> 11);
    // Leaves 716,800 - 13 = 716,787 bytes.
    large.resize(large.size() - 13);
    {
        SnapshotWriter out;
        out.text("x");
        out.blob(large);
        out.write(snapshot(), VERSION, SOURCE);
    }
    // Declared outside the block below so that it outlives the reader that fills it.
    SnapshotBytes kept;
    {
        std::optional<SnapshotReader> in = SnapshotReader::open(snapshot(), VERSION, SOURCE);
        ASSERT_TRUE(in);
        ASSERT_TRUE(in->text());
        ASSERT_TRUE(in->blob(kept));
        EXPECT_TRUE(in->finished());
    }
    // Replaces the file at the same path while kept still refers to the old contents.
    write_sample("otro contenido");
    EXPECT_TRUE(reads_back(SOURCE, "otro contenido"));
    EXPECT_EQ(kept.view(), large);

    // One changed byte deep inside the large blob is noticed too.
    {
        SnapshotWriter out;
        out.text("x");
        out.blob(large);
        out.write(snapshot(), VERSION, SOURCE);
    }
    std::string whole = read_file(snapshot());
    // The blob is the last item and 716,787 bytes long, so 300,000 bytes back from the end lies
    // inside it.
    whole[whole.size() - 300000] ^= 0x01;
    write_file(snapshot(), whole);
    std::optional<SnapshotReader> in = SnapshotReader::open(snapshot(), VERSION, SOURCE);
    // Opening still succeeds: damage in a blob read this way shows only when the blob itself is
    // read.
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->text());
    SnapshotBytes damaged;
    EXPECT_FALSE(in->blob(damaged));
}
