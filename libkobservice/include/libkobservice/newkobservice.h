// The entry of the version-control service library: the process-wide
// service object, which a runner starts (initInstance) and stops
// (exitInstance).
#ifndef LIBKOBSERVICE_NEWKOBSERVICE_H_
#define LIBKOBSERVICE_NEWKOBSERVICE_H_

#include "hostrun/iservice.h"

// The first call makes the service object: it keeps homeDir (the program
// directory; null gives the empty one), reads "KOBConfig.xml" from configDir
// (null gives homeDir; the directory ends with '/' or is empty) and, with
// killOnExit, ends the process by force 60 seconds after a stop. Throws
// ZUVI::UserException 1000 "Unknown database type " + text or 1001 "Invalid
// TokenMarkers value " + text for a bad configuration file; the object is
// then not made, and a later call tries again. Every later call returns the
// same object and ignores its arguments. The object lives until the process
// ends. The first call must come before any other thread uses the service.
extern "C" hostrun::IService* NewKOBService(const wchar_t* homeDir, const wchar_t* configDir,
                                            bool killOnExit);

#endif  // LIBKOBSERVICE_NEWKOBSERVICE_H_
