#ifndef MBUS_PARSER_H
#define MBUS_PARSER_H

/*
 * Field parsers of the client protocol that the configuration reader and the M-Bus engine share.
 * A parser reads one field at a text position and returns the position behind what it accepted;
 * with a control block it stores its result there and sets the block's ret on a fault. Without a
 * block it logs under "<genericThread>" with client index 1.
 */

#include "mbus_common.h"

#include <cstdint>

/*
 * Reads an integer after leading blanks (" " only) in the given base; base 0 chooses it from the
 * text: "0x"/"0X" 16, "0b"/"0B" 2, "0" and a digit 8, else 10. An optional sign follows. The value
 * saturates at the 32-bit limits and is stored in the block's parsedInteger and in *value.
 * Returns the position behind the last digit; when no digit of the base follows, nothing is stored
 * and the position behind the sign is returned; a base above 36 returns the text unchanged.
 */
const char *parseInteger(TCPIoCtrl *block, int32_t *value, const char *text, int base);

/*
 * Reads a boolean after leading blanks: "TRUE" 1, "FALSE" 0 (any case; a longer word counts by
 * its beginning), a number with optional sign (0 false, else true). The value goes to the block's
 * parsedBool and to *value. Anything else logs "Unbekannter Bool-Wert", sets the block's ret to
 * RET_ERROR_INV_ARG and returns the text unchanged, storing nothing.
 */
const char *parseBool(TCPIoCtrl *block, int32_t *value, const char *text);

#endif // MBUS_PARSER_H
