// The form of an Invoke result that clients read: a well-formed XML document whose root is
// XEDA_RET and whose first element inside it is the outcome, <boolVal val="true|false"
// name="SUCCESS"/>.
#pragma once

#include <string>

// Empty when the text has that form; otherwise what is wrong and where ("at character 40: ...").
std::string ResultDocumentProblem(const std::string& text);
