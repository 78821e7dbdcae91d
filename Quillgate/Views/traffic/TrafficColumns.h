#pragma once

namespace qg::trafficcolumns {

// The traffic table's column widths in pixels, by column (status, Method, Host, Path, Time,
// Size): the fixed ones have one width; Method and Host have a range the user drags within;
// Path takes whatever is left.
struct Range
{
    int minimum;
    int ideal;
    int maximum;
};
inline constexpr Range kRanges[] = {
    {52, 52, 52},
    {60, 70, 90},
    {90, 150, 240},
    {0, 0, 0},
    {60, 60, 60},
    {64, 64, 64},
};

// Below this Path shows too little of a path to tell requests apart, so Method and Host give
// it some of their width first.
inline constexpr int kPathComfortWidth = 200;

struct Fit
{
    int method;
    int host;
    int path;

    friend bool operator==(const Fit&, const Fit&) = default;
};

// The widths for a table `available` pixels wide when the user wants Method and Host at these
// widths (the ideal ones until they drag them): while Path would be narrower than
// kPathComfortWidth, Method and then Host give up width, each down to its minimum. Path gets
// the rest, which may be less than comfortable, or nothing, in a very narrow table.
Fit fit(int available, int methodWanted, int hostWanted);

} // namespace qg::trafficcolumns
