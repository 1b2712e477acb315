// Generator of the date-time text YYYY.MM.DD-HH.MM.SS.mmm of a calendar time.
//
// Every field is cut to its width and padded on the left with '0', so the
// text is always 23 characters long. Usable alone or inside a longer Karma
// generator. Include it only from .cpp files: it pulls in Boost.Spirit Karma.
#pragma once

#include "core/text_format.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/karma.hpp>

BOOST_FUSION_ADAPT_STRUCT(kel::text::calendar_time,
                          year, month, day, hour, minute, second, millisecond)

namespace kel::text {

template <typename OutputIterator>
struct time_point_generator
    : boost::spirit::karma::grammar<OutputIterator, calendar_time()> {
    time_point_generator() : time_point_generator::base_type(rule) {
        namespace karma = boost::spirit::karma;
        two_digits = karma::right_align(2, '0')[karma::maxwidth(2)[karma::uint_]];
        three_digits = karma::right_align(3, '0')[karma::maxwidth(3)[karma::uint_]];
        four_digits = karma::right_align(4, '0')[karma::maxwidth(4)[karma::uint_]];
        rule = four_digits << '.' << two_digits << '.' << two_digits << '-' << two_digits
                           << '.' << two_digits << '.' << two_digits << '.' << three_digits;
    }

    using field_rule = boost::spirit::karma::rule<OutputIterator, std::uint32_t()>;
    field_rule two_digits;
    field_rule three_digits;
    field_rule four_digits;
    boost::spirit::karma::rule<OutputIterator, calendar_time()> rule;
};

}  // namespace kel::text
