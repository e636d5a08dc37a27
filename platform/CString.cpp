#include <cwchar>
#include <cwctype>
#include <string>

#include "TextConversion.h"
#include "ZTHostStrings.h"

namespace {
wchar_t g_empty[1] = {L'\0'};
}

CString::CString() : m_text(g_empty), m_length(0) {}

CString::CString(const wchar_t *text) : CString() {
    if (text != nullptr) {
        Assign(text, static_cast<int>(std::wcslen(text)));
    }
}

CString::CString(const char *text) : CString() {
    if (text != nullptr) {
        const std::wstring wide = platform::NarrowToWide(text);
        Assign(wide.c_str(), static_cast<int>(wide.size()));
    }
}

CString::CString(const CString &other) : CString() {
    Assign(other.m_text, other.m_length);
}

CString &CString::operator=(const CString &other) {
    if (this != &other) {
        Assign(other.m_text, other.m_length);
    }
    return *this;
}

CString::~CString() {
    if (m_text != g_empty) {
        delete[] m_text;
    }
}

void CString::Assign(const wchar_t *text, int length) {
    wchar_t *copy = g_empty;
    if (length > 0) {
        copy = new wchar_t[length + 1];
        std::wmemcpy(copy, text, length);
        copy[length] = L'\0';
    }
    if (m_text != g_empty) {
        delete[] m_text;
    }
    m_text = copy;
    m_length = length;
}

void CString::Append(const wchar_t *text, int length) {
    if (length <= 0) {
        return;
    }
    wchar_t *joined = new wchar_t[m_length + length + 1];
    std::wmemcpy(joined, m_text, m_length);
    std::wmemcpy(joined + m_length, text, length);
    joined[m_length + length] = L'\0';
    if (m_text != g_empty) {
        delete[] m_text;
    }
    m_text = joined;
    m_length += length;
}

CString &CString::TrimRight() {
    int length = m_length;
    while (length > 0 && std::iswspace(static_cast<wint_t>(m_text[length - 1]))) {
        --length;
    }
    if (length != m_length) {
        if (length == 0) {
            Assign(g_empty, 0);
        } else {
            m_text[length] = L'\0';
            m_length = length;
        }
    }
    return *this;
}

CString &CString::operator+=(const CString &other) {
    if (this == &other) {
        const CString copy(other);
        Append(copy.m_text, copy.m_length);
    } else {
        Append(other.m_text, other.m_length);
    }
    return *this;
}

CString &CString::operator+=(const wchar_t *other) {
    if (other != nullptr) {
        const CString copy(other);
        Append(copy.m_text, copy.m_length);
    }
    return *this;
}

CString operator+(const CString &left, const CString &right) {
    CString joined(left);
    joined += right;
    return joined;
}

CString operator+(const CString &left, const wchar_t *right) {
    CString joined(left);
    joined += right;
    return joined;
}

CString operator+(const wchar_t *left, const CString &right) {
    CString joined(left);
    joined += right;
    return joined;
}

bool operator==(const CString &left, const CString &right) {
    return left.m_length == right.m_length &&
           std::wmemcmp(left.m_text, right.m_text, left.m_length) == 0;
}

bool operator==(const CString &left, const wchar_t *right) {
    return left == CString(right);
}

bool operator!=(const CString &left, const CString &right) {
    return !(left == right);
}
