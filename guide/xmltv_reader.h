#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "guide/guide_channel.h"
#include "guide/guide_programme.h"
#include "guide/xmltv_document_reader.h"

namespace orvalis {

struct XmltvReaderOptions {
    // Threads that parse pieces of the document side by side; below two the
    // document is read on the caller's thread alone.
    int threads = 2;
    // About how long a piece is; tests make it small.
    size_t piece_bytes = 1024 * 1024;
};

// Reads an XMLTV document as XmltvDocumentReader does, with the same
// channels, programmes, order and counts, on several cores: the document is
// cut at programme start tags into pieces of about `piece_bytes`, each read
// by a parser of its own that first reads the document's prolog, and the
// pieces' results are handed on in the document's order on the caller's
// thread.  A piece whose parse does not end cleanly at the top level (a
// fault, or a cut that fell inside a comment, a CDATA section or another
// element) is read again from its start, with all that follows, by one
// parser on the caller's thread, as one parser would have read it.
// Memory stays bounded: a few pieces are in the air at a time, and a stretch
// without a programme longer than a few pieces is read on the caller's
// thread.  The parsing threads inherit the caller's priority.
class XmltvReader
{
  public:
    using ChannelSink = XmltvDocumentReader::ChannelSink;
    using ProgrammeSink = XmltvDocumentReader::ProgrammeSink;

    XmltvReader(ChannelSink on_channel, ProgrammeSink on_programme,
                XmltvReaderOptions options = {});
    // Stops the parsing threads, dropping what they still hold.
    ~XmltvReader();
    XmltvReader(const XmltvReader &) = delete;
    XmltvReader &operator=(const XmltvReader &) = delete;

    // What a sink throws comes out of feed or finish, and ends the reading.
    void feed(std::string_view bytes);
    // The end of the document: a programme cut off by it counts as skipped.
    void finish();

    // Complete once `finish` returned.
    const XmltvStats &stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace orvalis
