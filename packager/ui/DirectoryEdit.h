#pragma once
// A directory edit: the browse button opens a directory dialog whose choice becomes the text.
// The dialog starts in the field's directory when it exists, else in initialDir.
#include "ui/ButtonEdit.h"

namespace velmora::ui {

class DirectoryEdit : public ButtonEdit {
    Q_OBJECT

public:
    explicit DirectoryEdit(QWidget* parent = nullptr);

    QString directory() const { return text(); }

    QString dialogStart() const;

protected:
    QString runDialog() override;
};

} // namespace velmora::ui
