/*
 * Turns the DIF, DIFE, VIF and VIFE bytes of one record of an M-Bus telegram into display texts: a
 * type name, a unit, and an extended line with function, device, tariff, storage and the meaning
 * of each VIFE. mbusGetType, mbusGetUnit and mbusGetExtendedInfo take the record at index in
 * records, whose difPos/difLen and vifPos/vifLen locate its parts in telegram. They dispatch on
 * the VIF byte: the primary table, the FB or FD tables through the selector byte after it, plain
 * text (7C/FC) or manufacturer-specific (7F/FF). Name tables are ordered by their last code and
 * read by nameFromTable, while unit texts are computed from the exponent bits of the code. A
 * correction-factor VIFE writes the caller's factor when a pointer is given; that is the only
 * state these calls leave behind.
 */
#include "mbus_value_info.h"

#include "mbus_decode_p.h"
#include "mbus_log.h"

#include <cstdio>

namespace {

/* How a table name takes the two-bit code (code AND 3) of its row. */
enum NameForm {
    // The name is used as it stands and the two-bit code is ignored.
    PLAIN,
    TIME_NN, /* "%s" with the time word nn */
    TIME_PP, /* "%s" with the time word pp */
    CHANNEL, /* "%d" with the code AND 1 */
};

/* One row of a name table: every code up to last (without bit 7) that no earlier row covers. */
struct NameRow
{
    // Rows must be in ascending order of last, since the first row with code AND 7F at most last
    // wins; e.g. primary codes 6C and 6D both fall on the Time Point row.
    uint8_t last;
    const char *name;
    NameForm form;
};

// Primary VIF names. Bit 7 is stripped before the lookup, so 84 reads as 04 and gives Energy; the
// final 7F row makes every code match.
const NameRow kPrimaryNames[] = {
    {0x0F, "Energy", PLAIN},
    {0x17, "Volume", PLAIN},
    {0x1F, "Mass", PLAIN},
    {0x23, "On Time", PLAIN},
    {0x27, "Operating Time", PLAIN},
    {0x37, "Power", PLAIN},
    {0x3F, "Volume Flow", PLAIN},
    {0x4F, "Volume Flow ext.", PLAIN},
    {0x57, "Mass Flow", PLAIN},
    {0x5B, "Flow Temperature", PLAIN},
    {0x5F, "Return Temperature", PLAIN},
    {0x63, "Temperature-Diff.", PLAIN},
    {0x67, "External Temperature", PLAIN},
    {0x6B, "Pressure", PLAIN},
    {0x6D, "Time Point", PLAIN},
    {0x6E, "H.C.A.", PLAIN},
    {0x6F, "Unknown", PLAIN},
    {0x73, "Averaging Duration", PLAIN},
    {0x77, "Actuality Duration", PLAIN},
    {0x78, "Fabrication No", PLAIN},
    {0x79, "Identification", PLAIN},
    {0x7A, "Bus Address", PLAIN},
    {0x7F, "Unknown", PLAIN},
};

// Names of the byte after an FD VIF. Example: 26 passes the Unknown row ending at 23 and lands on
// the TIME_NN row ending at 27, giving Storage Interval in hour, since 26 AND 3 is 2.
const NameRow kFdNames[] = {
    {0x03, "Credit in EURO", PLAIN},
    {0x07, "Debit in EURO", PLAIN},
    {0x08, "Access Number", PLAIN},
    {0x09, "Medium", PLAIN},
    {0x0A, "Manufacturer", PLAIN},
    {0x0B, "Identification", PLAIN},
    {0x0C, "Model/Version", PLAIN},
    {0x0D, "Hardware Version", PLAIN},
    {0x0E, "Firmware Version", PLAIN},
    {0x0F, "Software Version", PLAIN},
    {0x10, "Customer Location", PLAIN},
    {0x11, "Customer", PLAIN},
    {0x12, "Access Code User", PLAIN},
    {0x13, "Access Code Operator", PLAIN},
    {0x14, "Access Code System Operator", PLAIN},
    {0x15, "Access Code Developer", PLAIN},
    {0x16, "Password", PLAIN},
    {0x17, "Error Flags", PLAIN},
    {0x18, "Error Mask", PLAIN},
    {0x19, "Security Key", PLAIN},
    {0x1A, "Digital Output (binary)", PLAIN},
    {0x1B, "Digital Input (binary)", PLAIN},
    {0x1C, "Baudrate", PLAIN},
    {0x1D, "Response Delay Time", PLAIN},
    {0x1E, "Retry", PLAIN},
    {0x1F, "Remote Control", PLAIN},
    {0x20, "First Storage No", PLAIN},
    {0x21, "Last Storage No", PLAIN},
    {0x22, "Size of Storage Block", PLAIN},
    {0x23, "Unknown", PLAIN},
    {0x27, "Storage Interval in %s", TIME_NN},
    {0x28, "Storage Interval month(s)", PLAIN},
    {0x29, "Storage Interval year(s)", PLAIN},
    {0x2A, "Operator-Specific Data", PLAIN},
    {0x2B, "Time Point Seconds", PLAIN},
    {0x2F, "Duration since last readout %s", TIME_NN},
    {0x30, "Start of tariff", PLAIN},
    {0x31, "Unknown", PLAIN},
    {0x33, "Duration of tariff", PLAIN},
    {0x37, "Period of tariff [sec to days]", PLAIN},
    {0x38, "Period of tariff months", PLAIN},
    {0x39, "Period of tariff years", PLAIN},
    {0x3A, "dimensionless / no VIF", PLAIN},
    {0x3B, "Data Container for Wireless M-Bus", PLAIN},
    {0x3F, "Interval Of Data Transmission", PLAIN},
    {0x4F, "Volts", PLAIN},
    {0x5F, "Ampere", PLAIN},
    {0x60, "Reset Counter", PLAIN},
    {0x61, "Cumulation Counter", PLAIN},
    {0x62, "Control Signal", PLAIN},
    {0x63, "Day of week", PLAIN},
    {0x64, "Week number", PLAIN},
    {0x65, "Time point of day change", PLAIN},
    {0x66, "State of parameter activation", PLAIN},
    {0x67, "Special supplier information", PLAIN},
    {0x6B, "Duration since last cumulation %s", TIME_PP},
    {0x6F, "Operating time battery %s", TIME_PP},
    {0x70, "Date and time of battery change", PLAIN},
    {0x71, "Reception Level", PLAIN},
    {0x72, "Daylight Saving Time", PLAIN},
    {0x73, "Receive Window", PLAIN},
    {0x74, "Remaining Battery Life", PLAIN},
    {0x75, "Number of times counter stopped", PLAIN},
    {0x76, "Data Container for manufacturer-specific protocol", PLAIN},
    {0x7F, "Unknown", PLAIN},
};

// Names of the byte after an FB VIF; the codes 32 to 53 all read Unknown.
const NameRow kFbNames[] = {
    {0x01, "Energy", PLAIN},
    {0x03, "Reactive Energy", PLAIN},
    {0x05, "Apparent Energy", PLAIN},
    {0x07, "Unknown", PLAIN},
    {0x09, "Energy", PLAIN},
    {0x0B, "Unknown", PLAIN},
    {0x0F, "Energy", PLAIN},
    {0x11, "Volume", PLAIN},
    {0x13, "Unknown", PLAIN},
    {0x17, "Reactive Power", PLAIN},
    {0x19, "Mass", PLAIN},
    {0x1B, "Relative Humidity", PLAIN},
    {0x1F, "Unknown", PLAIN},
    {0x23, "Volume", PLAIN},
    {0x26, "Volume Flow", PLAIN},
    {0x27, "Unknown", PLAIN},
    {0x29, "Power", PLAIN},
    {0x2A, "Phase U-U", PLAIN},
    {0x2B, "Phase U-I", PLAIN},
    {0x2F, "Frequency", PLAIN},
    {0x31, "Power", PLAIN},
    {0x53, "Unknown", PLAIN},
    {0x57, "Apparent Power", PLAIN},
    {0x5B, "Flow Temperature", PLAIN},
    {0x5F, "Return Temperature", PLAIN},
    {0x63, "Temperature-Diff.", PLAIN},
    {0x67, "External Temperature", PLAIN},
    {0x6F, "Unknown", PLAIN},
    {0x77, "Cold/Warm Temp.-Limit", PLAIN},
    {0x7F, "Cumul. count max. power", PLAIN},
};

/* The combinable VIFE texts; the correction factors 70-7B and 7D are formatted by mbusCodeVIFE. */
const NameRow kVifeTexts[] = {
    {0x00, "Data valid.", PLAIN},
    {0x01, "Error: Too many DIFEs.", PLAIN},
    {0x02, "Error: Storage number not implemented.", PLAIN},
    {0x03, "Error: Unit number not implemented.", PLAIN},
    {0x04, "Error: Tariff number not implemented.", PLAIN},
    {0x05, "Error: Function not implemented.", PLAIN},
    {0x06, "Error: Data class not implemented.", PLAIN},
    {0x07, "Error: Data size not implemented.", PLAIN},
    {0x0A, "", PLAIN},
    {0x0B, "Error: Too many VIFEs.", PLAIN},
    {0x0C, "Error: Illegal VIF-Group.", PLAIN},
    {0x0D, "Error: Illegal VIF-Exponent.", PLAIN},
    {0x0E, "Error: VIF/DIF mismatch.", PLAIN},
    {0x0F, "Error: Unimplemented action.", PLAIN},
    {0x13, "", PLAIN},
    {0x14, "Relative Deviation.", PLAIN},
    {0x15, "No data available (undefinded value).", PLAIN},
    {0x16, "Data overflow.", PLAIN},
    {0x17, "Data underflow.", PLAIN},
    {0x18, "Data error.", PLAIN},
    {0x1B, "", PLAIN},
    {0x1C, "Error: Premature end of record.", PLAIN},
    {0x1D, "Relative Deviation.", PLAIN},
    {0x1E, "Compact profil with registers.", PLAIN},
    {0x1F, "Compact profil without registers.", PLAIN},
    {0x20, "per second", PLAIN},
    {0x21, "per minute", PLAIN},
    {0x22, "per hour", PLAIN},
    {0x23, "per day", PLAIN},
    {0x24, "per week", PLAIN},
    {0x25, "per month", PLAIN},
    {0x26, "per year", PLAIN},
    {0x27, "per revolution/measurement", PLAIN},
    {0x29, "increment per input pulse on input channel %d", CHANNEL},
    {0x2B, "increment per output pulse on output channel %d", CHANNEL},
    {0x2C, "per liter", PLAIN},
    {0x2D, "per m3", PLAIN},
    {0x2E, "per kg", PLAIN},
    {0x2F, "per K (Kelvin)", PLAIN},
    {0x30, "per kWh", PLAIN},
    {0x31, "per GJ", PLAIN},
    {0x32, "per kW", PLAIN},
    {0x33, "per Kxl (Kelvin x Liter", PLAIN},
    {0x34, "per V (Volt)", PLAIN},
    {0x35, "per A (Ampere)", PLAIN},
    {0x36, "multiplied by sec", PLAIN},
    {0x37, "multiplied by sec/V", PLAIN},
    {0x38, "multiplied by sec/A", PLAIN},
    {0x39, "start date of", PLAIN},
    {0x3A, "VIF contains uncorrected unit instead of corrected unit", PLAIN},
    {0x3B, "Accumulation only if positive contributions", PLAIN},
    {0x3C, "Accumulation of abs value only if negative contributions", PLAIN},
    {0x3D, "Reserved for alternative format", PLAIN},
    {0x3E, "Value at reference conditions", PLAIN},
    {0x3F, "OBIS Declaration", PLAIN},
    {0x40, "Lower limit value", PLAIN},
    {0x41, "No of exceeds of lower limit", PLAIN},
    {0x42, "Date (/time) of begin of first lower limit exceed", PLAIN},
    {0x43, "Date (/time) of end of first lower limit exceed", PLAIN},
    {0x45, "", PLAIN},
    {0x46, "Date (/time) of begin of last lower limit exceed", PLAIN},
    {0x47, "Date (/time) of end of last lower limit exceed", PLAIN},
    {0x48, "Upper limit value", PLAIN},
    {0x49, "No of exceeds of upper limit", PLAIN},
    {0x4A, "Date (/time) of begin of first upper limit exceed", PLAIN},
    {0x4B, "Date (/time) of end of first upper limit exceed", PLAIN},
    {0x4D, "", PLAIN},
    {0x4E, "Date (/time) of begin of last upper limit exceed", PLAIN},
    {0x4F, "Date (/time) of end of last upper limit exceed", PLAIN},
    {0x53, "Duration of first lower limit exceed [sec...days] %s", TIME_NN},
    {0x57, "Duration of last lower limit exceed [sec...days] %s", TIME_NN},
    {0x5B, "Duration of first upper limit exceed [sec...days] %s", TIME_NN},
    {0x5F, "Duration of last upper limit exceed [sec...days] %s", TIME_NN},
    {0x63, "Duration of first.. %s", TIME_NN},
    {0x67, "Duration of last.. %s", TIME_NN},
    {0x6F, "", PLAIN},
    {0x7C, "", PLAIN},
    {0x7D, "Multiplicative correction factor: 1000", PLAIN},
    {0x7E, "future value", PLAIN},
    {0x7F, "Next VIFEs and data of this block are manufacturer specific", PLAIN},
};

/* The row's name for the code, its two-bit part filled in. */
template <size_t N>
void nameFromTable(const NameRow (&rows)[N], uint8_t code, std::string *out)
{
    // Bit 7 only marks that another byte follows, so it takes no part in the lookup.
    const int c = code & 0x7F;
    // Cleared first because the formatted forms append; if no row matched, the result would stay
    // empty, which the 7F last rows of these tables rule out.
    out->clear();
    for (const NameRow &row : rows) {
        if (c > row.last)
            continue;
        // Example for CHANNEL: VIFE 29 yields channel 1 and VIFE 28 channel 0, both from the row
        // ending at 29.
        switch (row.form) {
        case PLAIN:
            out->assign(row.name);
            break;
        case TIME_NN:
            mbusAppendFormat(out, row.name, mbusGetTimeUnitNN(c));
            break;
        case TIME_PP:
            mbusAppendFormat(out, row.name, mbusGetTimeUnitPP(c));
            break;
        case CHANNEL:
            mbusAppendFormat(out, row.name, c & 1);
            break;
        }
        // Only the first matching row is used.
        return;
    }
}

/* "%f"-style unit texts of the FB table: the format filled with 10^e. */
void formatPower(const char *format, int e, std::string *out)
{
    out->clear();
    // Example: FB code 00 uses e = -1, so %1.1f MWh becomes 0.1 MWh; code 01 gives 1.0 MWh.
    mbusAppendFormat(out, format, mbusPowerOfTen(e));
}

/* FD 40-5F: "%f" with six decimals, or every decimal below 10^-6. */
void formatElectric(int e, const char *unitWord, std::string *out)
{
    out->clear();
    // %f shows six decimals, so 10^-6 still prints as 0.000001, but smaller powers would print as
    // zeros and take the power-of-ten text instead. FD 40 gives e = -9 and the text form; FD 4F
    // gives e = 6.
    if (e >= -6)
        mbusAppendFormat(out, "%f %s", mbusPowerOfTen(e), unitWord);
    else
        mbusAppendFormat(out, "%s %s", mbusPowerOfTenText(e).c_str(), unitWord);
}

bool isPlainTextVif(uint8_t vif)
{
    // Both 7C and FC (bit 7 set, VIFEs follow) announce a plain-text unit.
    return (vif & 0x7F) == 0x7C;
}

bool isManufacturerVif(uint8_t vif)
{
    // 7F and FF both mark a manufacturer-specific VIF.
    return (vif & 0x7F) == 0x7F;
}

/* A byte that the extended information passes over together with the byte after it. */
bool takesNextByte(uint8_t b)
{
    // Each of these four is skipped together with its following byte, as FB and FD are with their
    // table selector, so the walk stays on the next VIFE.
    return b == 0xFB || b == 0xFD || b == 0x7F || b == 0xFF;
}

/* Position of the length byte of a plain-text VIF part: right after 7C or FC, or, for FC followed
 * by VIFEs, the first byte below 10 in the part. -1 when the part holds none. */
int plainTextLengthPosition(const MbusRecordInfo &r, const uint8_t *telegram)
{
    const int end = r.vifPos + r.vifLen;
    // For 7C the length byte is the one right after the VIF.
    int at = r.vifPos + 1;
    // With FC, VIFEs may come before the text: bytes of 10 and up are passed over, and the first
    // smaller byte is taken as the length.
    if (telegram[r.vifPos] == 0xFC) {
        while (at < end && telegram[at] >= 0x10)
            ++at;
    }
    // Returns -1 when the part ends before a length byte is found, e.g. a VIF part of a single
    // byte.
    return at < end ? at : -1;
}

/* Appends " / " and the text of each byte from position at on while the byte just named has
 * bit 7 set, at most 11, never behind end; a correction-factor VIFE among them sets the factor. */
void appendVifeChain(int at, int end, const uint8_t *telegram, std::string *text, double *factor)
{
    std::string vifeText;
    // The cap of 11 and the end bound stop the walk even when every byte keeps bit 7 set.
    for (int named = 0; at < end && named < 11; ++at, ++named) {
        mbusCodeVIFE(telegram[at], &vifeText, factor);
        *text += " / ";
        *text += vifeText;
        // A byte without bit 7 ends the chain, after its own text was appended.
        if (!(telegram[at] & 0x80))
            return;
    }
}

/* The VIF part of an ordinary VIF: passes over the VIF and the table selectors, names the phases
 * and the combinable VIFEs, switches to the US unit on a 3D. */
void appendVifeTexts(const MbusRecordInfo &r, const uint8_t *telegram, std::string *text, std::string *unit,
                     double *factor)
{
    const int end = r.vifPos + r.vifLen;
    const uint8_t vif = telegram[r.vifPos];
    // Starts after the VIF, or after the VIF and its selector byte for FB, FD, 7F and FF.
    int at = r.vifPos + (takesNextByte(vif) ? 2 : 1);
    std::string vifeText;
    while (at < end) {
        const uint8_t b = telegram[at];
        // Extension markers among the VIFEs are passed over with their following byte and get no
        // text.
        if (takesNextByte(b)) {
            at += 2;
        } else if (b == 0xFC) {
            // FC here names the phase given by the following byte; if that byte lies outside the
            // part, nothing is appended, but both positions are still skipped.
            if (at + 1 < end) {
                mbusGetPhaseText(telegram[at + 1], &vifeText);
                *text += " / ";
                *text += vifeText;
            }
            at += 2;
        } else if ((b & 0x7F) == 0x3D) {
            // A 3D VIFE (with or without bit 7) adds no text; it replaces the unit with the US
            // unit of the VIF, but only when a unit string was passed.
            if (unit)
                mbusGetUsUnit(vif, unit);
            ++at;
        } else {
            // Every other byte is named as a VIFE, which may also set the correction factor.
            mbusCodeVIFE(b, &vifeText, factor);
            *text += " / ";
            *text += vifeText;
            ++at;
        }
    }
}

} // namespace

const char *mbusGetTimeUnitNN(int code)
{
    static const char *const kWords[] = {"second", "minute", "hour", "day"};
    // Only the low two bits pick the word, so any code is in range: 22 gives hour.
    return kWords[code & 3];
}

const char *mbusGetTimeUnitPP(int code)
{
    static const char *const kWords[] = {"hour", "day", "month", "year"};
    // Example: FD 6E (Operating time battery) gives 6E AND 3 = 2, month.
    return kWords[code & 3];
}

void formatScaledUnit(int code, int mask, int baseExponent, const char *unitWord, std::string *text)
{
    // The exponent is taken relative to the unit word. Primary VIF 03 with mask 7 and base 3 gives
    // e = 0 and just Wh, while 06 gives e = 3 and the power-of-ten text before Wh.
    const int e = (code & mask) - baseExponent;
    text->clear();
    // At e = 0 the unit word stands alone, with no factor in front.
    if (e != 0) {
        *text = mbusPowerOfTenText(e);
        *text += ' ';
    }
    *text += unitWord;
}

void mbusGetTypePrimaryVif(uint8_t code, std::string *type)
{
    nameFromTable(kPrimaryNames, code, type);
}

void mbusGetTypeVifFB(uint8_t code, std::string *type)
{
    nameFromTable(kFbNames, code, type);
}

void mbusGetTypeVifFD(uint8_t code, std::string *type)
{
    nameFromTable(kFdNames, code, type);
}

void mbusGetUnitPrimaryVif(uint8_t code, std::string *unit)
{
    // Bit 7 is dropped, so a VIF followed by VIFEs gets the same unit.
    const int c = code & 0x7F;
    unit->clear();
    // Each range takes its exponent from the low three bits, or two for temperatures and pressure.
    // 20-27 and 70-77 give only the time word of the low two bits, while 6C-6F and 78-7F leave the
    // unit empty. Example: 13 is m3 with e = 3 - 6 = -3.
    if (c <= 0x07)
        formatScaledUnit(c, 7, 3, "Wh", unit);
    else if (c <= 0x0F)
        formatScaledUnit(c, 7, 0, "J", unit);
    else if (c <= 0x17)
        formatScaledUnit(c, 7, 6, "m3", unit);
    else if (c <= 0x1F)
        formatScaledUnit(c, 7, 3, "kg", unit);
    else if (c <= 0x27)
        unit->assign(mbusGetTimeUnitNN(c));
    else if (c <= 0x2F)
        formatScaledUnit(c, 7, 3, "W", unit);
    else if (c <= 0x37)
        formatScaledUnit(c, 7, 0, "J/h", unit);
    else if (c <= 0x3F)
        formatScaledUnit(c, 7, 6, "m3/h", unit);
    else if (c <= 0x47)
        formatScaledUnit(c, 7, 7, "m3/min", unit);
    else if (c <= 0x4F)
        formatScaledUnit(c, 7, 9, "m3/s", unit);
    else if (c <= 0x57)
        formatScaledUnit(c, 7, 3, "kg/h", unit);
    else if (c <= 0x5F || (c >= 0x64 && c <= 0x67))
        formatScaledUnit(c, 3, 3, "°C", unit);
    else if (c <= 0x63)
        formatScaledUnit(c, 3, 3, "K", unit);
    else if (c >= 0x68 && c <= 0x6B)
        formatScaledUnit(c, 3, 3, "bar", unit);
    else if (c >= 0x70 && c <= 0x77)
        unit->assign(mbusGetTimeUnitNN(c));
}

void mbusGetUnitVifFD(uint8_t code, std::string *unit)
{
    const int c = code & 0x7F;
    unit->clear();
    // FD 00-07 (credit and debit) give only the scale, with no unit word: 02 prints 10^-1 as
    // 0.100000. Volts use e = low nibble - 9 and amperes low nibble - 12, so FD 50 is 10^-12 A.
    // Codes not listed leave the unit empty.
    if (c <= 0x07)
        mbusAppendFormat(unit, "%f", mbusPowerOfTen((c & 3) - 3));
    else if (c == 0x1C)
        unit->assign("Baud");
    else if (c == 0x1D)
        unit->assign("BitTimes");
    else if (c >= 0x40 && c <= 0x4F)
        formatElectric((c & 0x0F) - 9, "V", unit);
    else if (c >= 0x50 && c <= 0x5F)
        formatElectric((c & 0x0F) - 12, "A", unit);
    else if (c == 0x71)
        unit->assign("dBm");
    else if (c == 0x74)
        unit->assign("days");
}

void mbusGetUnitVifFB(uint8_t code, std::string *unit)
{
    const int c = code & 0x7F;
    // b (bit 0) and m (the low two bits) select the exponent within the FB ranges.
    const int b = c & 1;
    const int m = c & 3;
    unit->clear();
    // Example: FB 10 has b = 0 and e = 2, so %4.0f m3 prints 100 with its padding, and 0C gives
    // 0.1 MCal. Codes in no branch, such as 06, 07, 0A or 32-53, leave the unit empty.
    if (c <= 0x01)
        formatPower("%1.1f MWh", b - 1, unit);
    else if (c <= 0x03)
        formatPower("%2.1f kVARh", b, unit);
    else if (c <= 0x05)
        formatPower("%2.1f kVAh", b, unit);
    else if (c == 0x08 || c == 0x09)
        formatPower("%1.1f GJ", b - 1, unit);
    else if (c >= 0x0C && c <= 0x0F)
        formatPower("%3.1f MCal", m - 1, unit);
    else if (c == 0x10 || c == 0x11)
        formatPower("%4.0f m3", b + 2, unit);
    else if (c >= 0x14 && c <= 0x17)
        formatPower("%1.3f kVAR", m - 3, unit);
    else if (c == 0x18 || c == 0x19)
        formatPower("%4.0f t", b + 2, unit);
    else if (c == 0x1A || c == 0x1B)
        formatPower("%3.1f %%", b - 1, unit);
    else if (c >= 0x20 && c <= 0x26) {
        // Indexed by c - 20, so the seven entries cover 20 to 26 exactly.
        static const char *const kUsVolumes[] = {
            "feet3",
            "0.1 feet3",
            "0.1 american gallon",
            "american gallon",
            "0.001 american gallon/min",
            "american gallon/min",
            "american gallon/h",
        };
        unit->assign(kUsVolumes[c - 0x20]);
    } else if (c == 0x28 || c == 0x29)
        formatPower("%1.1f MW", b - 1, unit);
    else if (c == 0x2A || c == 0x2B)
        unit->assign("0.1°");
    else if (c >= 0x2C && c <= 0x2F)
        formatPower("%1.3f Hz", m - 3, unit);
    else if (c == 0x30 || c == 0x31)
        formatPower("%1.1f GJ/h", b - 1, unit);
    else if (c >= 0x54 && c <= 0x57)
        formatPower("%1.3f kVA", m - 3, unit);
    else if ((c >= 0x58 && c <= 0x67) || (c >= 0x70 && c <= 0x73))
        formatPower("%1.3f °F", m - 3, unit);
    else if (c >= 0x74 && c <= 0x77)
        formatPower("%1.3f °C", m - 3, unit);
    else if (c >= 0x78)
        formatPower("%5.3f W", (c & 7) - 3, unit);
}

void mbusGetUsUnit(uint8_t vif, std::string *unit)
{
    const int c = vif & 0x7F;
    unit->clear();
    // Follows the primary VIF ranges: 00-07 energy, 10-17 volume, 28-2F power, 40-47 flow, and
    // temperatures in °F. Any other VIF, FB and FD included, leaves the unit empty.
    if (c <= 0x07)
        formatScaledUnit(c, 7, 3, "kBTU", unit);
    else if (c >= 0x10 && c <= 0x17)
        formatScaledUnit(c, 7, 6, "1k USgal", unit);
    else if (c >= 0x28 && c <= 0x2F)
        formatScaledUnit(c, 7, 3, "mBTU/s", unit);
    else if (c >= 0x40 && c <= 0x47)
        formatScaledUnit(c, 7, 7, "10k USgal/min", unit);
    else if ((c >= 0x58 && c <= 0x63) || (c >= 0x74 && c <= 0x77))
        formatScaledUnit(c, 3, 3, "°F", unit);
}

void mbusGetPhaseText(uint8_t code, std::string *text)
{
    static const char *const kPhases[] = {
        "Reserved.",
        "at Phase L1.",
        "at Phase L2.",
        "at Phase L3.",
        "at Neutral (N).",
        "Between Phase L1 and L2.",
        "Between Phase L2 and L3.",
        "Between Phase L3 and L1.",
    };
    // Bit 7 is dropped; 10 means summation, 0-7 index the phase list, and any other code reads
    // Reserved.
    const int c = code & 0x7F;
    if (c == 0x10)
        text->assign("Summation of the absolute +/- value.");
    else
        text->assign(c < 8 ? kPhases[c] : kPhases[0]);
}

void mbusCodeVIFE(uint8_t vife, std::string *text, double *factor)
{
    const int c = vife & 0x7F;
    // 70-77 give a multiplicative factor of 10^(low three bits - 6), so 70 is 10^-6 and 76 is 1.
    if (c >= 0x70 && c <= 0x77) {
        const double multiplier = mbusPowerOfTen((c & 7) - 6);
        text->clear();
        mbusAppendFormat(text, "Multiplicative correction factor: %f", multiplier);
        // The factor is written and logged only when the caller passed a pointer.
        if (factor) {
            *factor = multiplier;
            mbusServerLogD(LogDomain::DECODE, INFO, "%s: Multiplicative correction factor: %f\n", __func__,
                           multiplier);
        }
        return;
    }
    // 78-7B give an additive constant of 10^(low two bits - 3); it is only shown, and the factor
    // stays as it was.
    if (c >= 0x78 && c <= 0x7B) {
        text->clear();
        mbusAppendFormat(text, "Additive correction constant: %f", mbusPowerOfTen((c & 3) - 3));
        return;
    }
    // 7D sets a factor of 1000 but still falls through to the table for its text.
    if (c == 0x7D && factor) {
        *factor = 1000.0;
        mbusServerLogD(LogDomain::DECODE, INFO, "%s: Multiplicative correction factor: %f\n", __func__,
                       *factor);
    }
    // All remaining codes, 7C, 7E and 7F included, are named by the table.
    nameFromTable(kVifeTexts, vife, text);
}

int mbusGetType(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *type)
{
    // index must name a valid record in records.
    const MbusRecordInfo &r = records[index];
    type->clear();
    // A record without VIF bytes is typed Unknown.
    if (r.vifLen == 0) {
        type->assign("Unknown");
        return 1;
    }
    const uint8_t vif = telegram[r.vifPos];
    if (isPlainTextVif(vif)) {
        // Without a length byte the type stays empty, yet 1 is returned.
        const int lengthAt = plainTextLengthPosition(r, telegram);
        if (lengthAt < 0)
            return 1;
        const int end = r.vifPos + r.vifLen;
        int length = telegram[lengthAt];
        // The length is capped to the bytes left in the VIF part: with vifPos 10, vifLen 6 and the
        // length byte at 11, at most 16 - 11 - 1 = 4 characters are read.
        if (length > end - lengthAt - 1)
            length = end - lengthAt - 1;
        mbusServerLogD(LogDomain::DECODE, FINE, "%s: offset = %d, length = %d, char = 0x%02X\n", __func__,
                       lengthAt - r.vifPos - 1, length, length > 0 ? telegram[lengthAt + 1] : 0);
        /* The telegram carries the text last character first. */
        for (int i = lengthAt + length; i > lengthAt; --i)
            type->push_back(static_cast<char>(telegram[i]));
        mbusCleanMeterText(type);
        return 1;
    }
    // A manufacturer-specific VIF is the one case that returns 0.
    if (isManufacturerVif(vif)) {
        type->assign("manufacturer-specific");
        return 0;
    }
    // FB or FD without its selector byte cannot be looked up.
    if ((vif == 0xFB || vif == 0xFD) && r.vifLen < 2) {
        type->assign("Unknown");
        return 1;
    }
    if (vif == 0xFB)
        mbusGetTypeVifFB(telegram[r.vifPos + 1], type);
    else if (vif == 0xFD)
        mbusGetTypeVifFD(telegram[r.vifPos + 1], type);
    else
        mbusGetTypePrimaryVif(vif, type);
    return 1;
}

int mbusGetUnit(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *unit)
{
    const MbusRecordInfo &r = records[index];
    unit->clear();
    // A DIF whose low nibble is F carries no unit; 0 is returned before the VIF is read.
    if ((telegram[r.difPos] & 0x0F) == 0x0F)
        return 0;
    // Missing, truncated or plain-text VIF parts leave the unit empty but still return 1.
    if (r.vifLen == 0)
        return 1;
    const uint8_t vif = telegram[r.vifPos];
    if (vif == 0xFB || vif == 0xFD) {
        if (r.vifLen < 2)
            return 1;
        if (vif == 0xFB)
            mbusGetUnitVifFB(telegram[r.vifPos + 1], unit);
        else
            mbusGetUnitVifFD(telegram[r.vifPos + 1], unit);
    } else if (!isPlainTextVif(vif)) {
        // Manufacturer VIFs 7F and FF also reach here and match no range of the primary units.
        mbusGetUnitPrimaryVif(vif, unit);
    }
    return 1;
}

int mbusGetExtendedInfo(TCPIoCtrl * /* ctrl */, int index, const MbusRecordInfo *records,
                        const uint8_t *telegram, std::string *text, std::string *unit, double *factor)
{
    const MbusRecordInfo &r = records[index];
    const uint8_t dif = telegram[r.difPos];
    // DIF 0F and 1F (bit 4 ignored) mark manufacturer-specific data; nothing else is decoded, and
    // 0 is returned.
    if ((dif & 0xEF) == 0x0F) {
        text->assign("manufacturer-specific");
        return 0;
    }
    static const char *const kFunctions[] = {"value actual", "value max", "value min", "value error"};
    // Bits 4 and 5 of the DIF select the function word.
    text->assign(kFunctions[(dif >> 4) & 3]);

    /* EN 13757-3: the storage number has DIF bit 6 as bit 0 and four bits from each DIFE above it;
     * tariff (two bits) and subunit (one bit) are built from the DIFEs alone. */
    uint64_t storage = (dif >> 6) & 1;
    uint32_t tariff = 0;
    uint32_t device = 0;
    // difLen counts the DIF itself, so the DIFEs start at offset 1. Example: DIF 44 with one DIFE
    // 12 gives storage 1 | 2<<1 = 5, tariff 1 and device 0.
    for (int i = 1; i < r.difLen; ++i) {
        const uint8_t dife = telegram[r.difPos + i];
        storage |= static_cast<uint64_t>(dife & 0x0F) << (1 + 4 * (i - 1));
        tariff |= static_cast<uint32_t>((dife >> 4) & 3) << (2 * (i - 1));
        device |= static_cast<uint32_t>((dife >> 6) & 1) << (i - 1);
    }
    // In that example the text reads value actual / device 0 / tariff 1 / storage 5.
    mbusAppendFormat(text, " / device %u / tariff %u / storage %llu", device, tariff,
                     static_cast<unsigned long long>(storage));

    // Without a VIF the text ends after the storage number.
    if (r.vifLen == 0)
        return 1;
    const uint8_t vif = telegram[r.vifPos];
    const int end = r.vifPos + r.vifLen;
    // Only the exact byte 7C takes this branch; FC goes below, since it may carry VIFEs before the
    // text.
    if (vif == 0x7C) {
        /* The empty text of VIFE 7C: the text ends in the separator. VIFEs behind the plain text
         * name nothing, but a correction factor among them counts. */
        *text += " / ";
        // The chain after the text starts one byte past its last character: the length byte
        // position + 1 + length.
        const int lengthAt = plainTextLengthPosition(r, telegram);
        std::string unnamed;
        if (lengthAt >= 0)
            appendVifeChain(lengthAt + 1 + telegram[lengthAt], end, telegram, &unnamed, factor);
    } else if (vif == 0xFC) {
        // If the length byte directly follows FC, the VIFEs come after the text and are named from
        // there. Otherwise (VIFEs before the text, or no length byte) the chain is named from
        // right after FC and stops at its first byte without bit 7.
        const int lengthAt = plainTextLengthPosition(r, telegram);
        if (lengthAt == r.vifPos + 1)
            appendVifeChain(lengthAt + 1 + telegram[lengthAt], end, telegram, text, factor);
        else
            appendVifeChain(r.vifPos + 1, end, telegram, text, factor);
    } else {
        // Ordinary, FB/FD and 7F/FF VIFs take the general walk, which may also replace unit on a
        // 3D.
        appendVifeTexts(r, telegram, text, unit, factor);
    }
    return 1;
}
