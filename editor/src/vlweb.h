// The maker's web addresses. The domain is a reserved ".example" name: no
// site answers there yet. Every page is opened over https.
#pragma once

#include <QString>
#include <QUrl>

inline QString vlMakerDomain() { return QStringLiteral("www.vemorlabs.example"); }

// https://<maker domain><path>
inline QUrl vlMakerUrl(const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(vlMakerDomain());
  url.setPath(path);
  return url;
}
