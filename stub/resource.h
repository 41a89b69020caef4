#pragma once
// Control identifiers of the dialog template TSTUBFORM.
#define IDC_MEMO1 101
#define IDC_BUTTON1 102
