// The tokenizer shared by configuration and delta files: quoting, escapes, comments, ';'.
#include "uci_internal.h"

namespace uci_detail
{
namespace
{
// A newline is left out because it ends a command. '\r' is included, so a "\r\n" ending is read as
// a blank and then a newline.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the line end at pos ("\n" or "\r\n"), 0 when there is none.
size_t eol_at(const lexer *lx, size_t pos)
{
    if (pos < lx->len && lx->buf[pos] == '\n')
        return 1;
    if (pos + 1 < lx->len && lx->buf[pos] == '\r' && lx->buf[pos + 1] == '\n')
        return 2;
    return 0;
}

// Call this only after pos has moved past the line end, since the new line's start is taken from
// pos.
void next_line(lexer *lx)
{
    lx->line++;
    lx->line_start = lx->pos;
}

void skip_to_eol(lexer *lx)
{
    // Stops on the newline without consuming it, so the caller still sees the command end there.
    while (lx->pos < lx->len && lx->buf[lx->pos] != '\n')
        lx->pos++;
}

// A backslash followed by a line end joins the lines; returns true when it did.
bool continuation(lexer *lx)
{
    size_t e = eol_at(lx, lx->pos + 1);
    if (lx->buf[lx->pos] != '\\' || !e)
        return false;
    lx->pos += 1 + e;
    next_line(lx);
    // Records whether the text ran out right after a joined line.
    lx->joined_at_end = lx->pos >= lx->len;
    return true;
}

// Reports the position of the opening quote, which the callers saved before scanning, not the end
// of the text where the problem showed. lex_resync relies on this to restart near the quote.
bool unterminated(const lexer *lx, int line, size_t byte, size_t abs, lex_error *err)
{
    (void)lx;
    err->line = line;
    err->byte = byte;
    err->abs = abs;
    err->reason = "unterminated quote";
    return false;
}

// Nothing is an escape in here: a backslash is an ordinary character and the next single quote
// always closes. Line breaks become part of the text.
bool single_quoted(lexer *lx, std::string *out, lex_error *err)
{
    int line = lx->line;
    size_t abs = lx->pos, byte = lx->pos - lx->line_start;
    lx->pos++;
    for (;;) {
        if (lx->pos >= lx->len)
            return unterminated(lx, line, byte, abs, err);
        char c = lx->buf[lx->pos++];
        if (c == '\'')
            return true;
        out->push_back(c);
        if (c == '\n')
            next_line(lx);
    }
}

bool double_quoted(lexer *lx, std::string *out, lex_error *err)
{
    int line = lx->line;
    size_t abs = lx->pos, byte = lx->pos - lx->line_start;
    lx->pos++;
    for (;;) {
        if (lx->pos >= lx->len)
            return unterminated(lx, line, byte, abs, err);
        char c = lx->buf[lx->pos];
        if (c == '"') {
            lx->pos++;
            return true;
        }
        if (c == '\\') {
            if (continuation(lx))
                continue;
            if (lx->pos + 1 >= lx->len)
                return unterminated(lx, line, byte, abs, err);
            // The escaped character is taken as it is: \" gives a quote and \n gives the letter n,
            // not a line break.
            out->push_back(lx->buf[lx->pos + 1]);
            lx->pos += 2;
            continue;
        }
        out->push_back(c);
        lx->pos++;
        if (c == '\n')
            next_line(lx);
    }
}
} // namespace

// Reads one command up to a newline, a ';' or the end of the text. A blank or comment line returns
// LEX_COMMAND with no tokens, so callers must accept an empty list. A last line without a newline
// is returned as a command first, and the next call gives LEX_END.
lex_status lex_command(lexer *lx, std::vector<token> *tokens, lex_error *err)
{
    tokens->clear();
    lx->ended_line = false;
    for (;;) {
        while (lx->pos < lx->len) {
            char c = lx->buf[lx->pos];
            if (is_blank(c))
                lx->pos++;
            else if (!continuation(lx))
                break;
        }
        if (lx->pos >= lx->len) {
            lx->ended_line = true;
            return tokens->empty() ? LEX_END : LEX_COMMAND;
        }
        char c = lx->buf[lx->pos];
        if (c == '\n') {
            lx->pos++;
            next_line(lx);
            lx->ended_line = true;
            return LEX_COMMAND;
        }
        if (c == '#') {
            skip_to_eol(lx);
            continue;
        }
        if (c == ';') {
            lx->pos++;
            return LEX_COMMAND;
        }

        token t{std::string(), lx->line, lx->pos - lx->line_start};
        bool last_quoted = false, drop_rest = false;
        // Adjacent quoted and bare pieces form one token: a'b c'"d" gives "ab cd". An empty pair
        // of quotes still gives a token, with empty text.
        while (lx->pos < lx->len) {
            c = lx->buf[lx->pos];
            if (c == '\'' || c == '"') {
                bool ok =
                    c == '\'' ? single_quoted(lx, &t.text, err) : double_quoted(lx, &t.text, err);
                if (!ok)
                    return LEX_ERROR;
                last_quoted = true;
                continue;
            }
            if (is_blank(c) || c == '\n' || c == '#')
                break;
            if (c == ';') {
                // After a closing quote ';' separates commands; glued to a bare word it ends
                // the line, which files in the field rely on.
                drop_rest = !last_quoted;
                break;
            }
            last_quoted = false;
            if (c == '\\') {
                if (continuation(lx))
                    continue;
                if (lx->pos + 1 < lx->len)
                    t.text.push_back(lx->buf[lx->pos + 1]);
                lx->pos += 2;
                continue;
            }
            t.text.push_back(c);
            lx->pos++;
        }
        // A backslash as the very last byte moves pos two on, one past the end, so it is pulled
        // back.
        if (lx->pos > lx->len)
            lx->pos = lx->len;
        tokens->push_back(std::move(t));
        // In foo;bar the rest of the line is skipped and only foo remains. In 'foo';bar the ';' is
        // still unread, ends this command on the next pass, and bar starts the next one.
        if (drop_rest)
            skip_to_eol(lx);
    }
}

void lex_resync(lexer *lx, const lex_error &err)
{
    lx->pos = err.abs;
    skip_to_eol(lx);
    if (lx->pos < lx->len)
        lx->pos++;
    lx->line = err.line + 1;
    lx->line_start = lx->pos;
    lx->ended_line = true;
}

void lex_skip_line(lexer *lx)
{
    // The last command already consumed its newline, so skipping again would lose the following
    // line. Only after a ';' is there something left to skip.
    if (lx->ended_line)
        return;
    skip_to_eol(lx);
    if (lx->pos < lx->len) {
        lx->pos++;
        next_line(lx);
    }
    lx->ended_line = true;
}

} // namespace uci_detail
