/*
 * Turns changes of the registration's sequence into Qt row notifications. It keeps no copy of the
 * steps: rowCount reads the sequence itself, so each change made here has to happen between the
 * matching begin and end calls for views to stay in step.
 */
#include "registration/ui/RegistrationSequenceModel.h"

#include "registration/ASCRegistration.h"

namespace Talvenor::detail {

RegistrationSequenceModel::RegistrationSequenceModel(ASCRegistration& registration, QObject* parent)
	: QAbstractListModel(parent)
	, registration(registration)
{
}

RegistrationSequenceModel::~RegistrationSequenceModel() = default;

int RegistrationSequenceModel::rowCount(const QModelIndex& parent) const
{
	// A list: only the root has rows.
	return parent.isValid() ? 0 : static_cast<int>(registration.registrationSequence.size());
}

QVariant RegistrationSequenceModel::data(const QModelIndex&, int) const
{
	return {};
}

bool RegistrationSequenceModel::insertRow(const std::string& identifier, int row, const QModelIndex& parent)
{
	// A row equal to the length is allowed: with three steps, row 3 appends.
	if (parent.isValid() || row < 0 || row > rowCount())
		return false;
	beginInsertRows(parent, row, row);
	const bool ok = registration.insertIntoRegistrationSequence(row, identifier, false);
	endInsertRows();
	return ok;
}

bool RegistrationSequenceModel::removeRow(int row, const QModelIndex& parent)
{
	if (parent.isValid() || row < 0 || row >= rowCount())
		return false;
	beginRemoveRows(parent, row, row);
	// The false keeps the registration's signal quiet; otherwise the widget would rebuild every
	// box in the middle of this removal.
	registration.removeFromRegistrationSequence(row, false);
	endRemoveRows();
	return true;
}

void RegistrationSequenceModel::refresh()
{
	// The sequence has already changed by now. The reset makes views drop their editors and
	// selection, so the caller has to open them again.
	beginResetModel();
	endResetModel();
}

}
