/*
 * Linear lookup in ISSUES; the fallback's `code` still views the caller's string.
 */
#include "downloads/download_issue.h"

namespace orvalis {

DownloadIssue issue_for(std::string_view code)
{
    for (const DownloadIssue &issue : ISSUES)
        if (issue.code == code)
            return issue;
    return {code, UNKNOWN_ISSUE_MESSAGE, false};
}

} // namespace orvalis
