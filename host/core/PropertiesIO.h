// JSON form of Properties blocks: an exchange format that other tools read.
//
// Mapping (the same for writing and reading):
// - A block is a JSON object. Its parameters come first, as members in parameter order, then its
//   sub-blocks in walking order (ascending names).
// - A parameter is a member whose value is the natural JSON of its value:
//     text                         string
//     bool                         true / false
//     int, 64-bit integers         integer number (no decimal point)
//     float, double                number written with a decimal point or an exponent ("1.0",
//                                  "0.1", "1e-300", "-0.0"), shortest form that reads back to
//                                  the same bits; NaN and infinities, which JSON lacks, are
//                                  written as the strings "nan", "inf", "-inf"
//     2-, 3-, 4-vectors            array of 2, 3, 4 numbers
//     3x3, 4x4 matrices            flat row-major array of 9, 16 numbers
//     lists of ints / doubles      array of numbers
//     lists of texts               array of strings
//     lists of 3- / 4-vectors      array of arrays of 3 / 4 numbers
//     other types                  string (their text form)
// - A sub-block is a member holding an object; several sub-blocks of one name are one member
//   holding an array of objects, in order.
// - Reading turns each member back by its JSON kind: string -> text, true/false -> bool,
//   integer -> int (64-bit when out of int range), number with decimal point or exponent ->
//   double, array of numbers -> by length and element kind (all integers: list of ints; else
//   2/3/4 -> vector, 9/16 -> matrix, otherwise list of doubles), array of strings -> list of
//   texts, array of arrays of 3 or 4 numbers -> list of vectors, object -> sub-block, array of
//   objects -> sub-blocks. An empty array is an empty list. Any other value is kept as a text
//   parameter holding its compact JSON; null members are skipped.
// - A reader asking for the type that was written gets the value back unchanged: typed reads
//   convert through the text form (a list of three doubles read back as a 3-vector still reads
//   as std::vector<double>).
// - Not carried: parameter defaults, type codes and editor attributes, block attributes and
//   the root block's name. A block in which a parameter and a sub-block share a name cannot be
//   written (JSON members must be unique) and is refused.
#pragma once

#include <memory>
#include <string>

namespace Talvenor {

class Properties;

namespace PropertiesIO {

// The JSON text of the block; an empty text when the block cannot be written (logged).
// `indent` < 0 writes one line.
std::string toJSONString(const Properties& block, int indent = 2);

// Writes the block to a file. With a non-empty `rootMember` the block is written as the only
// member of that name of the top-level object. The file is replaced through ReplaceFile. False
// (logged, with the reason) when the file cannot be written.
bool saveToJSON(const Properties& block, const std::string& path, int indent = 2, const std::string& rootMember = "");

// The block of a JSON file or text whose top level is an object; null (logged at level 4) when
// the file cannot be read or the text is not such JSON. `format` 2 is JSON, the only format.
std::unique_ptr<Properties> loadFromJSON(const std::string& path);
std::unique_ptr<Properties> loadFromString(const std::string& text, int format = 2);

}

}
