#include "aws_object.h"

aws_object::aws_object()
    : m_fields(std::make_shared<Fields>())
{
}
