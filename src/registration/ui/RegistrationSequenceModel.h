// List model over a registration's step sequence: row i is step i. The rows carry no data; the
// view shows each through a persistent editor (RegistrationSequenceItemDelegate). Insertions and
// removals go through the registration without its sequence-changed signal; a change made
// elsewhere is followed with refresh().
#pragma once

#include <QAbstractListModel>

#include <string>

namespace Talvenor {
class ASCRegistration;
}

namespace Talvenor::detail {

class RegistrationSequenceModel : public QAbstractListModel
{
	Q_OBJECT

public:
	RegistrationSequenceModel(ASCRegistration& registration, QObject* parent);
	~RegistrationSequenceModel() override;

	int rowCount(const QModelIndex& parent = QModelIndex()) const override;
	QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

	// Inserts the step of that identifier before the row (the length appends). False without any
	// change for a row outside 0..length; false with one more row when the registration refused
	// the identifier and put its failing placeholder there.
	bool insertRow(const std::string& identifier, int row, const QModelIndex& parent = QModelIndex());
	// False without any change for a row that does not exist.
	bool removeRow(int row, const QModelIndex& parent = QModelIndex());
	void refresh();

private:
	ASCRegistration& registration;
};

}
