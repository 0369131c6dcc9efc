#pragma once

#include "graphics/Canvas.h"

#include <QRectF>
#include <QString>

// Folds a free-form platform name to "linkedin", "github", "x", "instagram" or "web".
QString socialPlatformKey(const QString& platform);

// Draws the mark of a platform key into a square; unknown keys get the web mark.
void drawSocialPlatformIcon(const QString& key, platform::Canvas& ctx, const QRectF& rect);

void drawLinkedInMark(platform::Canvas& ctx, const QRectF& rect);
void drawGitHubMark(platform::Canvas& ctx, const QRectF& rect);
void drawXMark(platform::Canvas& ctx, const QRectF& rect);
void drawInstagramMark(platform::Canvas& ctx, const QRectF& rect);
void drawWebMark(platform::Canvas& ctx, const QRectF& rect);
