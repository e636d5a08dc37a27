// The host string stand-ins behave as host code written for the host's class library expects.
#include <gtest/gtest.h>

#include <string>

#include "ZTHostStrings.h"

TEST(CString, BuildsFromWideAndNarrowText) {
    const CString wide(L"Card Encoder");
    const CString narrow("Card Encoder");
    EXPECT_TRUE(wide == narrow);
    EXPECT_EQ(12, narrow.GetLength());
    EXPECT_EQ(std::wstring(L"Card Encoder"), std::wstring(static_cast<const wchar_t *>(narrow)));
    EXPECT_EQ(0, CString().GetLength());
    EXPECT_EQ(0, CString(static_cast<const char *>(nullptr)).GetLength());
}

TEST(CString, TrimRightRemovesOnlyTrailingWhiteSpace) {
    struct Case {
        const wchar_t *text;
        const wchar_t *trimmed;
    } cases[] = {
        {L"Card Encoder  ", L"Card Encoder"},
        {L"  lead\t\r\n", L"  lead"},
        {L"   ", L""},
        {L"", L""},
        {L"no-space", L"no-space"},
    };
    for (const Case &c : cases) {
        CString text(c.text);
        text.TrimRight();
        EXPECT_TRUE(text == c.trimmed) << std::wstring(c.text).size();
        EXPECT_EQ(static_cast<int>(std::wstring(c.trimmed).size()), text.GetLength());
    }
}

TEST(CString, ConcatenatesAndCompares) {
    CString entry(L"Card Encoder");
    entry += L" (SN:";
    entry += CString("AB12CD");
    const CString full = entry + L")";
    EXPECT_TRUE(full == L"Card Encoder (SN:AB12CD)");
    EXPECT_TRUE(full != entry);
    CString self(L"ab");
    self += self;
    EXPECT_TRUE(self == L"abab");
}

TEST(CStringList, WalksEntriesInOrderAndEndsWithNull) {
    CStringList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(nullptr, list.GetHeadPosition());
    list.AddTail(CString(L"one"));
    const POSITION second = list.AddTail(CString(L"two"));
    EXPECT_EQ(2, list.GetCount());
    EXPECT_TRUE(list.GetAt(second) == L"two");

    POSITION pos = list.GetHeadPosition();
    EXPECT_TRUE(list.GetNext(pos) == L"one");
    EXPECT_EQ(second, pos);
    EXPECT_TRUE(list.GetNext(pos) == L"two");
    EXPECT_EQ(nullptr, pos);

    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(nullptr, list.GetHeadPosition());
}
