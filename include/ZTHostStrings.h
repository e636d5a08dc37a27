/// @file
/// Stand-ins for the host class library's string classes, as far as the card library's
/// boundary and the host code that calls it need them. CString holds wide characters;
/// CStringList is an ordered list of CString with opaque positions.
#ifndef ZT_HOST_STRINGS_H
#define ZT_HOST_STRINGS_H

#include <cstddef>

/// On Windows the library's own sources export (ZTDESFIRE_BUILDING), code linked with the
/// library's static form calls it directly (ZTDESFIRE_STATIC), and hosts import from the DLL.
#if defined(_WIN32)
#if defined(ZTDESFIRE_BUILDING)
#define ZTDESFIRE_API __declspec(dllexport)
#elif defined(ZTDESFIRE_STATIC)
#define ZTDESFIRE_API
#else
#define ZTDESFIRE_API __declspec(dllimport)
#endif
#else
#define ZTDESFIRE_API __attribute__((visibility("default")))
#endif

/// A text of wide characters, always terminated; the library's device names and list entries.
class ZTDESFIRE_API CString {
  public:
    /// The empty text.
    CString();
    /// A copy of text, wide and terminated; null gives the empty text.
    CString(const wchar_t *text);
    /// Narrow text in the current code page (the C library's locale), widened.
    CString(const char *text);
    /// A copy of other.
    CString(const CString &other);
    /// Makes this text a copy of other.
    CString &operator=(const CString &other);
    ~CString();

    /// The number of wide characters, without the terminator.
    int GetLength() const { return m_length; }
    /// The text, terminated; never null, valid until the text changes.
    const wchar_t *GetString() const { return m_text; }
    /// The text, as GetString gives it.
    operator const wchar_t *() const { return m_text; }

    /// Removes trailing white space (space, tab, line breaks and the other iswspace characters).
    CString &TrimRight();

    /// Appends other.
    CString &operator+=(const CString &other);
    /// Appends other, wide and terminated.
    CString &operator+=(const wchar_t *other);
    /// The two texts joined.
    friend ZTDESFIRE_API CString operator+(const CString &left, const CString &right);
    /// The two texts joined.
    friend ZTDESFIRE_API CString operator+(const CString &left, const wchar_t *right);
    /// The two texts joined.
    friend ZTDESFIRE_API CString operator+(const wchar_t *left, const CString &right);
    /// Whether the two texts hold the same characters.
    friend ZTDESFIRE_API bool operator==(const CString &left, const CString &right);
    /// Whether the two texts hold the same characters.
    friend ZTDESFIRE_API bool operator==(const CString &left, const wchar_t *right);
    /// Whether the two texts differ.
    friend ZTDESFIRE_API bool operator!=(const CString &left, const CString &right);

  private:
    void Assign(const wchar_t *text, int length);
    void Append(const wchar_t *text, int length);

    wchar_t *m_text;  ///< never null; always terminated
    int m_length;
};

struct ZTStringListPosition;
/// Opaque list position; null past the end of the list.
typedef ZTStringListPosition *POSITION;

/// An ordered list of CString, walked with opaque positions; what ListDevices fills.
class ZTDESFIRE_API CStringList {
  public:
    /// The empty list.
    CStringList();
    CStringList(const CStringList &) = delete;
    CStringList &operator=(const CStringList &) = delete;
    ~CStringList();

    /// Appends a copy of item and returns its position.
    POSITION AddTail(const CString &item);
    /// The number of items.
    int GetCount() const;
    /// Whether the list holds no item.
    bool IsEmpty() const;
    /// Removes every item; positions taken before are no longer valid.
    void RemoveAll();

    /// The position of the first item; null for an empty list.
    POSITION GetHeadPosition() const;
    /// Returns the item at pos and moves pos to the next one (null after the last).
    CString &GetNext(POSITION &pos);
    /// Returns the item at pos and moves pos to the next one (null after the last).
    const CString &GetNext(POSITION &pos) const;
    /// The item at pos, which must be a position of this list.
    CString &GetAt(POSITION pos);
    /// The item at pos, which must be a position of this list.
    const CString &GetAt(POSITION pos) const;

  private:
    struct Node;
    Node *m_head;
    Node *m_tail;
    int m_count;
};

#endif
