// Stand-ins for the host class library's string classes, as far as the card library's
// boundary and the host code that calls it need them. CString holds wide characters;
// CStringList is an ordered list of CString with opaque positions.
#ifndef ZT_HOST_STRINGS_H
#define ZT_HOST_STRINGS_H

#include <cstddef>

// On Windows the library's own sources export (ZTDESFIRE_BUILDING), code linked with the
// library's static form calls it directly (ZTDESFIRE_STATIC), and hosts import from the DLL.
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

class ZTDESFIRE_API CString {
  public:
    CString();
    CString(const wchar_t *text);
    // Narrow text in the current code page (the C library's locale), widened.
    CString(const char *text);
    CString(const CString &other);
    CString &operator=(const CString &other);
    ~CString();

    int GetLength() const { return m_length; }
    const wchar_t *GetString() const { return m_text; }
    operator const wchar_t *() const { return m_text; }

    // Removes trailing white space (space, tab, line breaks and the other iswspace characters).
    CString &TrimRight();

    CString &operator+=(const CString &other);
    CString &operator+=(const wchar_t *other);
    friend ZTDESFIRE_API CString operator+(const CString &left, const CString &right);
    friend ZTDESFIRE_API CString operator+(const CString &left, const wchar_t *right);
    friend ZTDESFIRE_API CString operator+(const wchar_t *left, const CString &right);
    friend ZTDESFIRE_API bool operator==(const CString &left, const CString &right);
    friend ZTDESFIRE_API bool operator==(const CString &left, const wchar_t *right);
    friend ZTDESFIRE_API bool operator!=(const CString &left, const CString &right);

  private:
    void Assign(const wchar_t *text, int length);
    void Append(const wchar_t *text, int length);

    wchar_t *m_text;  // never null; always terminated
    int m_length;
};

// Opaque list position; null past the end of the list.
struct ZTStringListPosition;
typedef ZTStringListPosition *POSITION;

class ZTDESFIRE_API CStringList {
  public:
    CStringList();
    CStringList(const CStringList &) = delete;
    CStringList &operator=(const CStringList &) = delete;
    ~CStringList();

    POSITION AddTail(const CString &item);
    int GetCount() const;
    bool IsEmpty() const;
    void RemoveAll();

    POSITION GetHeadPosition() const;
    // Returns the item at pos and moves pos to the next one (null after the last).
    CString &GetNext(POSITION &pos);
    const CString &GetNext(POSITION &pos) const;
    CString &GetAt(POSITION pos);
    const CString &GetAt(POSITION pos) const;

  private:
    struct Node;
    Node *m_head;
    Node *m_tail;
    int m_count;
};

#endif
