#pragma once
// The program's forms that the start-up creates and that live for the run (the
// splash window only until the loop starts): one object, reached through
// AppForms(), so that which forms exist has one place. Each form's header keeps
// the name the program knows it by.
class TfmMain;
class TfmMaticniBrojevi;
class TfmOprogramu;
class TfmStartUp;
class TfmUser;
class TfmUserCertList;

struct TApplicationForms {
  // Each nullptr while it does not exist.
  TfmStartUp* fmStartUp = nullptr;
  TfmMain* fmMain = nullptr;
  TfmMaticniBrojevi* fmMaticniBrojevi = nullptr;
  TfmOprogramu* fmOprogramu = nullptr;
  TfmUser* fmUser = nullptr;
  TfmUserCertList* fmUserCertList = nullptr;
};
TApplicationForms& AppForms();
