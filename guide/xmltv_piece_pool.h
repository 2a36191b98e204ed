#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "guide/guide_channel.h"
#include "guide/guide_programme.h"
#include "guide/xmltv_document_reader.h"

namespace orvalis {

// One piece of a document, cut just before a programme start tag, and what
// reading it on its own gave.
struct XmltvPiece {
    std::string bytes;
    bool first = false; // begins the document: read without the prolog
    bool last = false;  // ends the document
    // Set by the pool before the piece is done.
    bool clean = false; // read without a fault, ending at the top level
    std::vector<std::variant<GuideChannel, GuideProgramme>> items;
    XmltvStats stats;
    uint64_t lines = 0; // line breaks in `bytes`, when clean
    std::exception_ptr error;
    bool done = false; // under the pool's lock
};

// Threads that read pieces of one document side by side, each with a parser
// of its own that reads the document's prolog first and, unless the piece
// is the last, the root's end tag after it: the piece is clean when that
// parse ends without a fault.  The threads inherit their maker's priority.
// Pieces are made, waited for and read on one thread.
class XmltvPiecePool
{
  public:
    // `prolog` is the document's bytes up to the end of the root's start tag.
    // Throws GuideError when a thread cannot start.
    XmltvPiecePool(int threads, std::string prolog, const std::string &root);
    // Drops the pieces not begun, lets those begun end, and ends the threads.
    ~XmltvPiecePool();
    XmltvPiecePool(const XmltvPiecePool &) = delete;
    XmltvPiecePool &operator=(const XmltvPiecePool &) = delete;

    // The piece, shared with the pool until it is done.
    std::shared_ptr<XmltvPiece> read(std::string bytes, bool first, bool last);
    // Returns once `piece` is done.
    void wait(const std::shared_ptr<XmltvPiece> &piece);
    bool done(const XmltvPiece &piece);

    const std::string &prolog() const { return _prolog; }
    uint64_t prolog_lines() const { return _prolog_lines; }

  private:
    void run();
    void stop();
    void parse(XmltvPiece &piece) const;

    const std::string _prolog;
    const std::string _end_tag;
    const uint64_t _prolog_lines;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::shared_ptr<XmltvPiece>> _waiting;
    bool _stopping = false;
    std::vector<std::thread> _threads; // last: started once the rest is made
};

} // namespace orvalis
