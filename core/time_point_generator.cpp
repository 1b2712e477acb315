/*
 * Writes a calendar_time as dotted text with a Karma grammar that takes the fields one after
 * another and puts the separators between them.
 */
#include "core/time_point_generator.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/karma.hpp>

// The order here decides which field each part of the grammar receives, so both must change
// together.
BOOST_FUSION_ADAPT_STRUCT(kel::text::calendar_time, year, month, day, hour, minute, second, millisecond)

namespace kel::text {

namespace {

namespace karma = boost::spirit::karma;

struct time_point_generator : karma::grammar<char*, calendar_time()> {
    time_point_generator() : time_point_generator::base_type(rule) {
        // maxwidth limits the digits first, then right_align pads them: 7 becomes "07".
        two_digits = karma::right_align(2, '0')[karma::maxwidth(2)[karma::uint_]];
        three_digits = karma::right_align(3, '0')[karma::maxwidth(3)[karma::uint_]];
        four_digits = karma::right_align(4, '0')[karma::maxwidth(4)[karma::uint_]];
        rule = four_digits << '.' << two_digits << '.' << two_digits << '-' << two_digits << '.' << two_digits
                           << '.' << two_digits << '.' << three_digits;
    }

    using field_rule = karma::rule<char*, std::uint32_t()>;
    // The main rule refers to these rules without copying them, so they must live as long as it
    // does.
    field_rule two_digits;
    field_rule three_digits;
    field_rule four_digits;
    karma::rule<char*, calendar_time()> rule;
};

}  // namespace

char* write_date_time(const calendar_time& time, char* out) {
    // Built once; generating with it changes nothing, so threads share it.
    static const time_point_generator generator;
    // generate advances the iterator it is given, which yields the end to return.
    char* end = out;
    karma::generate(end, generator, time);
    return end;
}

}  // namespace kel::text
