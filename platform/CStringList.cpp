#include "ZTHostStrings.h"

struct CStringList::Node {
    CString item;
    Node *next;
};

namespace {
template <typename NodeT>
POSITION ToPosition(NodeT *node) {
    return reinterpret_cast<POSITION>(node);
}
}  // namespace

CStringList::CStringList() : m_head(nullptr), m_tail(nullptr), m_count(0) {}

CStringList::~CStringList() {
    RemoveAll();
}

POSITION CStringList::AddTail(const CString &item) {
    Node *node = new Node{item, nullptr};
    if (m_tail == nullptr) {
        m_head = node;
    } else {
        m_tail->next = node;
    }
    m_tail = node;
    ++m_count;
    return ToPosition(node);
}

int CStringList::GetCount() const {
    return m_count;
}

bool CStringList::IsEmpty() const {
    return m_count == 0;
}

void CStringList::RemoveAll() {
    Node *node = m_head;
    while (node != nullptr) {
        Node *next = node->next;
        delete node;
        node = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

POSITION CStringList::GetHeadPosition() const {
    return ToPosition(m_head);
}

CString &CStringList::GetNext(POSITION &pos) {
    Node *node = reinterpret_cast<Node *>(pos);
    pos = ToPosition(node->next);
    return node->item;
}

const CString &CStringList::GetNext(POSITION &pos) const {
    const Node *node = reinterpret_cast<const Node *>(pos);
    pos = ToPosition(node->next);
    return node->item;
}

CString &CStringList::GetAt(POSITION pos) {
    return reinterpret_cast<Node *>(pos)->item;
}

const CString &CStringList::GetAt(POSITION pos) const {
    return reinterpret_cast<const Node *>(pos)->item;
}
