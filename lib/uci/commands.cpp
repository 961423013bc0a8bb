// Batch input: commands split into words with the quoting of configuration files.
#include "uci_internal.h"

using namespace uci_detail;

bool uci_command_incomplete(const char *data, size_t len)
{
    lexer lx(data ? data : "", data ? len : 0);
    std::vector<token> toks;
    for (;;) {
        lex_error le;
        lex_status st = lex_command(&lx, &toks, &le);
        // The only lexer error is a quote still open at the end.
        if (st == LEX_ERROR)
            return true;
        if (st == LEX_END)
            return lx.joined_at_end;
    }
}

std::vector<uci_command> uci_split_commands(const char *data, size_t len, int first_line)
{
    std::vector<uci_command> out;
    lexer lx(data ? data : "", data ? len : 0);
    lx.line = first_line;
    std::vector<token> toks;
    for (;;) {
        lex_error le;
        lex_status st = lex_command(&lx, &toks, &le);
        if (st == LEX_END)
            return out;
        if (st == LEX_ERROR) {
            uci_command c;
            c.error = parse_error_text(le.line, le.byte, le.reason);
            out.push_back(std::move(c));
            lex_resync(&lx, le);
            continue;
        }
        if (toks.empty())
            continue;
        uci_command c;
        for (token &t : toks)
            c.words.push_back(std::move(t.text));
        out.push_back(std::move(c));
    }
}
