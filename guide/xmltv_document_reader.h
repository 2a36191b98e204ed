#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guide/guide_channel.h"
#include "guide/guide_programme.h"

namespace orvalis {

struct XmltvStats {
    uint64_t channels = 0;   // channel elements handed on
    uint64_t programmes = 0; // programmes handed on
    // Programme elements lost: without a channel or a readable start, ending
    // before they start, or cut by a fault in the document.
    uint64_t skipped = 0;
    uint64_t faults = 0;     // places where the document stopped being well-formed
    std::string first_fault; // "line 30: not well-formed (invalid token)"
};

// One streaming XMLTV parse on expat, on the calling thread: bytes go in
// piece by piece as they arrive, channels and programmes come out as soon as
// each element ends, and nothing of the document is held beyond the element
// being read (texts are cut at a few KiB; a token that grows past 16 MiB
// counts as a fault).
//
// External entities and DTDs are never fetched.  After a fault the reader
// starts again at the next <programme> or <channel> element, so every
// well-formed programme before and after it is kept; the element the fault
// fell in is counted as skipped.  A declared encoding expat does not know is
// read through GLib when it is a single-byte one, else as UTF-8.
class XmltvDocumentReader
{
  public:
    using ChannelSink = std::function<void(GuideChannel &&)>;
    using ProgrammeSink = std::function<void(GuideProgramme &&)>;

    XmltvDocumentReader(ChannelSink on_channel, ProgrammeSink on_programme);
    ~XmltvDocumentReader();
    XmltvDocumentReader(const XmltvDocumentReader &) = delete;
    XmltvDocumentReader &operator=(const XmltvDocumentReader &) = delete;

    // What a sink throws comes out of feed or finish, and ends the reading.
    void feed(std::string_view bytes);
    // The end of the document: a programme cut off by it counts as skipped.
    void finish();

    const XmltvStats &stats() const;
    // Lines before the first byte fed, for the fault's line when the bytes
    // fed are the end of a longer document.
    void set_line_base(uint64_t lines);
    // The line of the root element's end tag, once it was read; 0 before.
    uint64_t root_end_line() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// What precedes a document's elements: the declaration, the doctype, the
// root's start tag, and the root's name.
struct XmltvProlog {
    size_t end = 0; // the byte after the root's start tag
    std::string root;
};

// The prolog of the document `head` begins, when it is complete in `head`
// and a piece of the document can be read after it as if it followed it
// there: none when the root does not start within `head`, when the doctype
// declares entities or an internal subset, or when expat cannot read the
// declared encoding.
std::optional<XmltvProlog> find_xmltv_prolog(std::string_view head);

} // namespace orvalis
