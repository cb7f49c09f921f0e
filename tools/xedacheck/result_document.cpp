// A small XML reader that decides whether a result is a well-formed document of the result's
// form: elements, attributes, character and entity references, comments, CDATA sections and
// processing instructions, nothing of a DTD. See result_document.h.
#include "result_document.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <vector>

namespace
{

const unsigned c_nMaxDepth = 64; // deeper is no result's form, and the reader's stack stays small

// XML 1.0's characters: below 0x20 only tab, LF and CR; no surrogate halves, nor 0xFFFE and 0xFFFF.
bool XmlCharacter(unsigned long nCode)
{
    return nCode == 0x9 || nCode == 0xa || nCode == 0xd || (nCode >= 0x20 && nCode < 0xd800) ||
           (nCode >= 0xe000 && nCode < 0xfffe) || (nCode >= 0x10000 && nCode <= 0x10ffff);
}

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

    // A byte that is no character of XML's, at m_nAt; false after noting it.
    bool RawCharacter()
    {
        if (XmlCharacter(static_cast<unsigned char>(m_text[m_nAt])))
            return true;
        char szWhat[64];
        snprintf(szWhat, sizeof szWhat, "a character that XML allows nowhere (0x%02x)",
                 static_cast<unsigned>(static_cast<unsigned char>(m_text[m_nAt])));
        return Fail(szWhat);
    }

    // Up to and past the terminator, over characters of XML's only; false where there is none.
    bool SkipPast(const char* szEnd, const char* szWithoutEnd)
    {
        size_t nEnd = m_text.find(szEnd, m_nAt);
        if (nEnd == std::string::npos)
            return Fail(szWithoutEnd);
        for (; m_nAt < nEnd; ++m_nAt)
            if (!RawCharacter())
                return false;
        m_nAt = nEnd + strlen(szEnd);
        return true;
    }

    // A comment, a CDATA section or a processing instruction, from its '<'. A comment holds no
    // "--"; the declaration <?xml ...?> stands only at the document's start.
    bool SkipMarkup()
    {
        if (Starts("<!--"))
        {
            m_nAt += 4;
            size_t nDashes = m_text.find("--", m_nAt);
            if (nDashes != std::string::npos && m_text.compare(nDashes, 3, "-->") != 0)
            {
                m_nAt = nDashes;
                return Fail("'--' inside a comment");
            }
            return SkipPast("-->", "a comment without its end");
        }
        if (Starts("<![CDATA["))
        {
            m_nAt += 9;
            return SkipPast("]]>", "a CDATA section without its end");
        }
        size_t nTarget = m_nAt + 2;
        size_t nTargetEnd = nTarget;
        while (nTargetEnd < m_text.size() && NameChar(m_text[nTargetEnd]))
            ++nTargetEnd;
        if (m_nAt != 0 && nTargetEnd - nTarget == 3 && strncasecmp(m_text.c_str() + nTarget, "xml", 3) == 0)
            return Fail("an XML declaration that is not at the document's start");
        m_nAt = nTarget;
        return SkipPast("?>", "a processing instruction without its end");
    }

    // White space, comments and processing instructions, outside the document's element.
    void SkipMisc()
    {
        for (;;)
        {
            SkipSpace();
            if (!(Starts("<!--") || Starts("<?")) || !SkipMarkup())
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

    // A reference after its '&': a named one of XML's five, or the number of a character of XML's.
    bool ReadReference()
    {
        const size_t nAmpersand = m_nAt - 1;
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
        unsigned long nCode = 0;
        while (m_nAt < m_text.size() && (bHex ? isxdigit(static_cast<unsigned char>(m_text[m_nAt]))
                                              : isdigit(static_cast<unsigned char>(m_text[m_nAt]))))
        {
            const char c = static_cast<char>(tolower(static_cast<unsigned char>(m_text[m_nAt++])));
            // Past the last character's number it stays past it, however many digits follow.
            if (nCode <= 0x10ffff)
                nCode = nCode * (bHex ? 16 : 10) + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (m_nAt == nDigits || !Peek(';'))
            return Fail("a character reference that is not a number and ';'");
        if (!XmlCharacter(nCode))
        {
            m_nAt = nAmpersand;
            return Fail("a reference to a character that XML allows nowhere");
        }
        ++m_nAt;
        return true;
    }

    // Characters of text or of an attribute's value, up to the first that ends it; text holds
    // no "]]>", which would end a CDATA section.
    bool ReadCharacters(const char* szEnds, bool bText)
    {
        while (m_nAt < m_text.size() && !strchr(szEnds, m_text[m_nAt]))
        {
            if (!RawCharacter())
                return false;
            if (bText && Starts("]]>"))
                return Fail("']]>' in text (write ]]&gt;)");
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
            if (!ReadCharacters(szEnd, false))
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
            if (!ReadCharacters("<", true))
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
                if (!SkipMarkup())
                    return false;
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
