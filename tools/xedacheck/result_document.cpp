// A small XML reader that decides whether a result is a well-formed document of the result's
// form: elements, attributes, character and entity references, comments, CDATA sections and
// processing instructions, nothing of a DTD. See result_document.h.
#include "result_document.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

namespace
{

const unsigned c_nMaxDepth = 64; // deeper is no result's form, and the reader's stack stays small

struct Element
{
    std::string name;
    std::map<std::string, std::string> attributes;
};

class Reader
{
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    std::string Problem()
    {
        SkipMisc();
        if (!Peek('<'))
            Fail("the document does not begin with an element");
        Element root;
        std::vector<Element> children;
        if (m_problem.empty() && ReadElement(&root, &children, 0))
            SkipMisc();
        if (m_problem.empty() && m_nAt < m_text.size())
            Fail("text after the document's element");
        if (!m_problem.empty())
            return m_problem;
        if (root.name != "XEDA_RET")
            return "the document's element is " + root.name + ", not XEDA_RET";
        if (children.empty() || children[0].name != "boolVal" || children[0].attributes["name"] != "SUCCESS")
            return "the first element inside XEDA_RET is not <boolVal ... name=\"SUCCESS\"/>";
        const std::string& value = children[0].attributes["val"];
        if (value != "true" && value != "false")
            return "the outcome's val is \"" + value + "\", neither \"true\" nor \"false\"";
        return "";
    }

private:
    bool Peek(char c) const { return m_nAt < m_text.size() && m_text[m_nAt] == c; }
    bool Starts(const char* sz) const { return m_text.compare(m_nAt, strlen(sz), sz) == 0; }
    bool Space() const { return Peek(' ') || Peek('\t') || Peek('\r') || Peek('\n'); }
    void SkipSpace()
    {
        while (Space())
            ++m_nAt;
    }

    // Notes the first problem; false.
    bool Fail(const char* szWhat)
    {
        if (m_problem.empty())
        {
            char szProblem[160];
            snprintf(szProblem, sizeof szProblem, "at character %lu: %s", static_cast<unsigned long>(m_nAt), szWhat);
            m_problem = szProblem;
        }
        return false;
    }

    // Up to and past the terminator; false where there is none.
    bool SkipPast(const char* szEnd)
    {
        size_t nEnd = m_text.find(szEnd, m_nAt);
        if (nEnd == std::string::npos)
            return false;
        m_nAt = nEnd + strlen(szEnd);
        return true;
    }

    // White space, comments and processing instructions, outside the document's element.
    void SkipMisc()
    {
        for (;;)
        {
            SkipSpace();
            if (Starts("<!--"))
            {
                if (!SkipPast("-->"))
                    Fail("a comment without its end");
            }
            else if (Starts("<?"))
            {
                if (!SkipPast("?>"))
                    Fail("a processing instruction without its end");
            }
            else
                return;
        }
    }

    static bool NameStart(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

    bool ReadName(std::string* pName)
    {
        if (m_nAt >= m_text.size() || !NameStart(m_text[m_nAt]))
            return Fail("a name is missing");
        size_t nStart = m_nAt;
        while (m_nAt < m_text.size() && NameChar(m_text[m_nAt]))
            ++m_nAt;
        *pName = m_text.substr(nStart, m_nAt - nStart);
        return true;
    }

    // A reference after its '&': a named one of XML's five, or a character's number.
    bool ReadReference()
    {
        static const char* const c_aszNamed[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
        for (const char* szNamed : c_aszNamed)
            if (Starts(szNamed))
            {
                m_nAt += strlen(szNamed);
                return true;
            }
        bool bHex = Starts("#x");
        if (!bHex && !Peek('#'))
            return Fail("an '&' that begins no reference (write &amp;)");
        m_nAt += bHex ? 2 : 1;
        size_t nDigits = m_nAt;
        while (m_nAt < m_text.size() && (bHex ? isxdigit(static_cast<unsigned char>(m_text[m_nAt]))
                                              : isdigit(static_cast<unsigned char>(m_text[m_nAt]))))
            ++m_nAt;
        if (m_nAt == nDigits || !Peek(';'))
            return Fail("a character reference that is not a number and ';'");
        ++m_nAt;
        return true;
    }

    // Characters of text or of an attribute's value, up to the first that ends it.
    bool ReadCharacters(const char* szEnds)
    {
        while (m_nAt < m_text.size() && !strchr(szEnds, m_text[m_nAt]))
        {
            char c = m_text[m_nAt++];
            if (c == '&' && !ReadReference())
                return false;
        }
        return true;
    }

    bool ReadAttributes(Element* pElement)
    {
        for (;;)
        {
            bool bSpace = Space();
            SkipSpace();
            if (Peek('/') || Peek('>'))
                return true;
            if (!bSpace)
                return Fail("no space before an attribute");
            std::string name;
            if (!ReadName(&name))
                return false;
            SkipSpace();
            if (!Peek('='))
                return Fail("an attribute without '='");
            ++m_nAt;
            SkipSpace();
            if (!Peek('"') && !Peek('\''))
                return Fail("an attribute's value without quotes");
            const char szEnd[] = {m_text[m_nAt++], '<', '\0'};
            size_t nValue = m_nAt;
            if (!ReadCharacters(szEnd))
                return false;
            if (!Peek(szEnd[0]))
                return Fail(m_nAt < m_text.size() ? "a '<' in an attribute's value (write &lt;)"
                                                  : "an attribute's value without its closing quote");
            if (pElement->attributes.count(name))
                return Fail("an attribute given twice");
            pElement->attributes[name] = m_text.substr(nValue, m_nAt - nValue);
            ++m_nAt;
        }
    }

    // An element from its '<'; pChildren gets the elements directly inside it.
    bool ReadElement(Element* pElement, std::vector<Element>* pChildren, unsigned nDepth)
    {
        if (nDepth >= c_nMaxDepth)
            return Fail("elements nested deeper than a result's form");
        ++m_nAt;
        if (!ReadName(&pElement->name) || !ReadAttributes(pElement))
            return false;
        if (Starts("/>"))
        {
            m_nAt += 2;
            return true;
        }
        ++m_nAt; // '>'
        for (;;)
        {
            if (!ReadCharacters("<"))
                return false;
            if (m_nAt >= m_text.size())
                return Fail(("the element " + pElement->name + " is not closed").c_str());
            if (Starts("</"))
            {
                m_nAt += 2;
                std::string name;
                if (!ReadName(&name))
                    return false;
                SkipSpace();
                if (name != pElement->name || !Peek('>'))
                    return Fail(("the element " + pElement->name + " is closed by another end tag").c_str());
                ++m_nAt;
                return true;
            }
            if (Starts("<!--") || Starts("<![CDATA[") || Starts("<?"))
            {
                const char* szEnd = Starts("<!--") ? "-->" : Starts("<?") ? "?>" : "]]>";
                if (!SkipPast(szEnd))
                    return Fail("a comment, CDATA section or processing instruction without its end");
                continue;
            }
            Element child;
            std::vector<Element> grandChildren;
            if (!ReadElement(&child, &grandChildren, nDepth + 1))
                return false;
            pChildren->push_back(child);
        }
    }

    const std::string& m_text;
    size_t m_nAt = 0;
    std::string m_problem;
};

} // namespace

std::string ResultDocumentProblem(const std::string& text)
{
    return Reader(text).Problem();
}
