// ZUVI::MethodInfo: the id and name of one method of a remote interface.
//
// Generated code holds one constant record per method (heartbeat 0,
// getVersion 1, then the interface's own methods from 2 in declaration
// order); the skeleton's method table points at them and a stub passes them
// to IRemoteObject::createRequest. Records are static and never copied or
// freed.
#ifndef ZUVI_METHODINFO_H_
#define ZUVI_METHODINFO_H_

namespace ZUVI {

struct MethodInfo {
  int methodId;
  const char* methodName;  // static text, exactly as declared
};

}  // namespace ZUVI

#endif  // ZUVI_METHODINFO_H_
