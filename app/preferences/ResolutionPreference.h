#pragma once

// Whether the camera picture is asked for in high resolution.
class ResolutionPreference
{
public:
    static bool preferHighRes();
    static void setPreferHighRes(bool preferHighRes);
};
