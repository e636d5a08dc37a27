// The card file: a card's contents as text, so that a host can write a card in one run and
// read it back in the next. Written to a temporary file of its own beside it (readable by its
// owner alone) and renamed over it under a lock that every process using the file takes, so a
// crash mid-write leaves the previous card and two writers never mix their contents. Only stdio
// and fixed buffers are used.
#ifndef ZT_SIM_CARD_FILE_H
#define ZT_SIM_CARD_FILE_H

#include "CardContents.h"

namespace ztsim {

class CardFile {
  public:
    enum class LoadResult { Loaded, Missing, Invalid };

    // Room for what Load tells of an invalid file.
    static constexpr unsigned kProblemSize = 160;
    // Room for a file name, its terminator included; Save refuses a longer name.
    static constexpr unsigned kMaxPathLength = 4096;

    // Invalid leaves `contents` in any state and `problem` (room for kProblemSize) saying what
    // is wrong, with the line number where one is known: a clause such as "line 3 (\"memory
    // 99999\") is not understood". Nothing is printed: the caller names the file and what it
    // does instead.
    static LoadResult Load(const char *path, CardContents &contents, char *problem);
    // false when the file could not be written; the previous file is then unchanged.
    static bool Save(const char *path, const CardContents &contents);
};

}  // namespace ztsim

#endif
