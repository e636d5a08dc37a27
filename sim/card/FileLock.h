// An exclusive lock shared between processes on a file's companion lock file (the file's name
// with ".lock" appended), held while the object lives. The card file is replaced by renaming,
// so the lock cannot sit on the file itself: a new file would have a lock of its own. The lock
// file is created when missing, readable by its owner alone, and never removed (removing it
// could let two processes lock two different files of one name).
#ifndef ZT_SIM_FILE_LOCK_H
#define ZT_SIM_FILE_LOCK_H

namespace ztsim {

class FileLock {
  public:
    // Waits until the lock is free. `path` is the locked file's name.
    explicit FileLock(const char *path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // false when the lock file could not be opened or locked.
    bool Held() const { return m_held; }

  private:
    bool m_held = false;
#if defined(_WIN32)
    void *m_handle = nullptr;
#else
    int m_descriptor = -1;
#endif
};

}  // namespace ztsim

#endif
